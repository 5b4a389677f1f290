/*
 * Tests what ether_payload reports for a frame: the EtherType or 802.3 length at 12, the offset
 * where the payload starts and the VLAN id, and which frames it refuses. It reads a single 0x8100
 * tag only when its second argument asks for it. A tag it was not asked to read, the reserved VLAN
 * 4095 or any stack of tags gives no payload.
 */
#include "frames/ether_payload.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/frames/frame_bytes.h"

namespace hw::frames {
namespace {

// The two addresses take 12 bytes, so the text appended after them starts at byte 12.
const std::string kAddresses = "ff ff ff ff ff ff  00 11 22 33 44 55  ";

TEST(EtherPayloadTest, ReadsAtMostOneCustomerTag) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    bool read_tag;
    // std::nullopt means no payload is expected. Otherwise offset is 14 for an untagged frame and
    // 18 after one tag, and vlan is 0 for untagged and priority-tagged frames.
    std::optional<EtherPayload> expected;
  } cases[] = {
      {"untagged", bytes_of(kAddresses + "08 06", 60), false, EtherPayload{0x0806, 14, 0}},
      {"untagged, tags read", bytes_of(kAddresses + "08 06", 60), true,
       EtherPayload{0x0806, 14, 0}},
      {"an 802.3 length", bytes_of(kAddresses + "00 26  42 42 03", 60), true,
       EtherPayload{0x0026, 14, 0}},
      {"exactly a header", bytes_of(kAddresses + "86 dd"), false, EtherPayload{0x86DD, 14, 0}},
      {"13 bytes", first(13, bytes_of(kAddresses + "08 06")), true, std::nullopt},
      // Priority 5 and drop eligible (the top four bits of the tag control) are not the VLAN.
      {"VLAN 7", bytes_of(kAddresses + "81 00  b0 07  08 06", 64), true,
       EtherPayload{0x0806, 18, 7}},
      {"VLAN 4094", bytes_of(kAddresses + "81 00  0f fe  08 00", 64), true,
       EtherPayload{0x0800, 18, 4094}},
      {"priority tag: VLAN 0 reads as untagged", bytes_of(kAddresses + "81 00  a0 00  86 dd", 64),
       true, EtherPayload{0x86DD, 18, 0}},
      {"VLAN 4095 is reserved", bytes_of(kAddresses + "81 00  0f ff  08 06", 64), true,
       std::nullopt},
      {"tagged, tags not read", bytes_of(kAddresses + "81 00  00 07  08 06", 64), false,
       std::nullopt},
      {"tag cut short", first(17, bytes_of(kAddresses + "81 00  00 07  08 06")), true,
       std::nullopt},
      {"18 bytes are enough", first(18, bytes_of(kAddresses + "81 00  00 07  08 06")), true,
       EtherPayload{0x0806, 18, 7}},
      {"802.1ad outer tag", bytes_of(kAddresses + "88 a8  00 64  81 00  00 07  08 06", 64), true,
       std::nullopt},
      {"0x9100 outer tag", bytes_of(kAddresses + "91 00  00 64  81 00  00 07  08 06", 64), true,
       std::nullopt},
      {"two customer tags", bytes_of(kAddresses + "81 00  00 64  81 00  00 07  08 06", 64), true,
       std::nullopt},
      {"a customer tag around a service tag",
       bytes_of(kAddresses + "81 00  00 64  88 a8  00 07  08 06", 64), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = ether_payload(c.frame, c.read_tag);
    // The ASSERT ends a case before expected is dereferenced when only one side has a value.
    ASSERT_EQ(payload.has_value(), c.expected.has_value());
    if (payload) {
      EXPECT_EQ(payload->ether_type, c.expected->ether_type);
      EXPECT_EQ(payload->offset, c.expected->offset);
      EXPECT_EQ(payload->vlan, c.expected->vlan);
    }
  }
}

}  // namespace
}  // namespace hw::frames
