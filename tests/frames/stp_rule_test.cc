/*
 * Checks that match_stp reports a configuration BPDU only when the LLC is 42 42 03 and the flags'
 * topology-change bit 0x01 is set, whatever the acknowledgement bit 0x80. The frame is needed only
 * through the port id, 44 bytes. A match points at the bridge MAC inside the frame and carries
 * port 0x8002.
 */
#include "frames/stp_rule.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/frames/frame_bytes.h"

namespace hw::frames {
namespace {

// A configuration BPDU: LLC 42 42 03 at 14, flags at 21, bridge id 8000.00-1A-2B-3C-4D-5E at
// 34, port id at 42.
std::string bpdu(const std::string& flags, const std::string& llc = "42 42 03") {
  // The Ethernet source ends 5f but the bridge id ends 5e, so the bridge MAC check passes only
  // when it is read from offset 36.
  return "01 80 c2 00 00 00  00 1a 2b 3c 4d 5f  00 26  " + llc + "  00 00 00 00 " + flags +
         "  80 00 00 1a 2b 3c 4d 5e  00 00 00 00  80 00 00 1a 2b 3c 4d 5e  80 02  00 00 14 00";
}

TEST(StpRuleTest, MatchesATopologyChangeAndReadsBridgeAndPort) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    bool match;
  } cases[] = {
      {"topology change", bytes_of(bpdu("01")), true},
      {"change and acknowledgement", bytes_of(bpdu("81")), true},
      {"acknowledgement only", bytes_of(bpdu("80")), false},
      {"no flags", bytes_of(bpdu("00")), false},
      {"other LLC", bytes_of(bpdu("01", "aa aa 03")), false},
      {"44 bytes are enough", first(44, bytes_of(bpdu("01"))), true},
      {"43 bytes are not", first(43, bytes_of(bpdu("01"))), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto notice = match_stp(c.frame);
    ASSERT_EQ(notice.has_value(), c.match);
    if (notice) {
      EXPECT_EQ(notice->bridge_mac, c.frame.data() + 36);  // the bridge id without its priority
      EXPECT_EQ(notice->port, 0x8002);
    }
  }
}

}  // namespace
}  // namespace hw::frames
