/*
 * Checks that match_cdp accepts a frame by its destination address 01-00-0C-CC-CC-CC alone and
 * then returns a pointer to the frame's own Ethernet source at offset 6. Twelve bytes are enough
 * and eleven are not. A neighbouring multicast address and broadcast are refused.
 */
#include "frames/cdp_rule.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/frames/frame_bytes.h"

namespace hw::frames {
namespace {

TEST(CdpRuleTest, MatchesFramesToTheCdpAddressAndGivesTheirSource) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    bool match;
  } cases[] = {
      {"CDP over SNAP", bytes_of("01 00 0c cc cc cc  00 0c 85 11 22 33  00 20 aa aa 03", 60), true},
      {"the address is all that counts", bytes_of("01 00 0c cc cc cc  00 0c 85 11 22 33"), true},
      {"11 bytes", bytes_of("01 00 0c cc cc cc  00 0c 85 11 22"), false},
      {"another Cisco multicast", bytes_of("01 00 0c cc cc cd  00 0c 85 11 22 33", 60), false},
      {"broadcast", bytes_of("ff ff ff ff ff ff  00 0c 85 11 22 33", 60), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = match_cdp(c.frame);
    ASSERT_EQ(source.has_value(), c.match);
    if (source) {
      EXPECT_EQ(*source, c.frame.data() + 6);
    }
  }
}

}  // namespace
}  // namespace hw::frames
