#include "frames/hsrp_rule.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/frames/frame_bytes.h"

namespace hw::frames {
namespace {

// An HSRP advertisement from 00-0C-85-11-22-33 / 10.1.1.2: IPv4 with a 20-byte header (45) at
// 14, protocol UDP (11) at 23, source address at 26, ports 1985 (07 c1) at 34 and 36, op code
// at 43 and state at 48, the message read to offset 57.
std::string hsrp(const std::string& ip_header = "45", const std::string& protocol = "11",
                 const std::string& ports = "07 c1 07 c1", const std::string& op_code = "03",
                 const std::string& state = "03") {
  return "01 00 5e 00 00 02  00 0c 85 11 22 33  08 00  " + ip_header + " 00 00 30 00 00 00 00 01 " +
         protocol + " 00 00  0a 01 01 02  e0 00 00 02  " + ports + " 00 1c 00 00  00 " + op_code +
         " 00 02 00 10 " + state + " 00  00 01 00 00 00 00 00 00 00 00 00 00";
}

TEST(HsrpRuleTest, MatchesOnlyAnActiveAdvertisement) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    bool match;
  } cases[] = {
      {"advertise, active", bytes_of(hsrp()), true},
      {"58 bytes are enough", first(58, bytes_of(hsrp())), true},
      {"57 bytes are not", first(57, bytes_of(hsrp())), false},
      {"standby", bytes_of(hsrp("45", "11", "07 c1 07 c1", "03", "02")), false},
      {"hello", bytes_of(hsrp("45", "11", "07 c1 07 c1", "00")), false},
      {"TCP", bytes_of(hsrp("45", "06")), false},
      {"to port 2029", bytes_of(hsrp("45", "11", "07 c1 07 ed")), false},
      // The header length is not read: the fields are taken at the offsets of a 20-byte header.
      {"header length 24, fields where a 20-byte header puts them", bytes_of(hsrp("46")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto notice = match_hsrp(c.frame);
    ASSERT_EQ(notice.has_value(), c.match);
    if (notice) {
      EXPECT_EQ(notice->source_ip, c.frame.data() + 26);
      EXPECT_EQ(notice->source_mac, c.frame.data() + 6);
    }
  }
}

}  // namespace
}  // namespace hw::frames
