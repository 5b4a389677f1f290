#include "frames/text_forms.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tests/frames/frame_bytes.h"

namespace hw::frames {
namespace {

TEST(TextFormsTest, WritesIpv6InItsRecommendedForm) {
  struct Case {
    const char* bytes;  // the address on the wire
    const char* text;
  } cases[] = {
      {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "::"},
      {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01", "::1"},
      {"20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01", "2001:db8::1"},
      // Leading zeros of a group go, hex digits are lower case.
      {"20 01 0d b8 0a bc 00 0d 00 ef 00 00 00 00 ab cd", "2001:db8:abc:d:ef::abcd"},
      // One zero group alone is written out, not compressed.
      {"20 01 0d b8 00 00 00 01 00 01 00 01 00 01 00 01", "2001:db8:0:1:1:1:1:1"},
      // The longest run is compressed, wherever it is.
      {"20 01 00 00 00 00 00 01 00 00 00 00 00 00 00 01", "2001:0:0:1::1"},
      // Of equal runs, the first.
      {"20 01 0d b8 00 00 00 00 00 01 00 00 00 00 00 01", "2001:db8::1:0:0:1"},
      {"00 00 00 00 00 01 00 01 00 01 00 01 00 00 00 00", "::1:1:1:1:0:0"},
      // Runs at either end.
      {"fe 80 00 00 00 00 00 00 02 11 22 ff fe 33 44 55", "fe80::211:22ff:fe33:4455"},
      {"20 01 0d b8 00 01 00 02 00 03 00 04 00 00 00 00", "2001:db8:1:2:3:4::"},
      {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0a", "::a"},
      {"ff 02 00 00 00 00 00 00 00 00 00 01 ff 00 00 07", "ff02::1:ff00:7"},
      {"00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "1::"},
      // IPv4-mapped: the last 32 bits dotted.
      {"00 00 00 00 00 00 00 00 00 00 ff ff c0 00 02 01", "::ffff:192.0.2.1"},
      {"00 00 00 00 00 00 00 00 00 00 ff ff 00 00 00 00", "::ffff:0.0.0.0"},
      // Not mapped: hex throughout.
      {"00 00 00 00 00 00 00 00 00 01 ff ff c0 00 02 01", "::1:ffff:c000:201"},
      {"ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bytes = bytes_of(c.bytes);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(Ipv6ToText(bytes.data()), c.text);
    // The text reads back as the same address.
    const auto back = Ipv6FromText(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(std::equal(back->begin(), back->end(), bytes.begin()));
  }
}

TEST(TextFormsTest, ReadsIpv6TextInAnyFormOrNothing) {
  const std::array<std::uint8_t, 16> doc = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                            0,    0,    0,    0,    0, 0, 0, 1};
  EXPECT_EQ(Ipv6FromText("2001:DB8:0:0:0:0:0:1"), doc);
  EXPECT_EQ(Ipv6FromText("2001:0db8::0001"), doc);
  EXPECT_EQ(Ipv6FromText(""), std::nullopt);
  EXPECT_EQ(Ipv6FromText("192.0.2.1"), std::nullopt);
  EXPECT_EQ(Ipv6FromText("2001:db8::1::2"), std::nullopt);
  EXPECT_EQ(Ipv6FromText("2001:db8::1 "), std::nullopt);
  EXPECT_EQ(Ipv6FromText("fe80::1%eth0"), std::nullopt);
}

}  // namespace
}  // namespace hw::frames
