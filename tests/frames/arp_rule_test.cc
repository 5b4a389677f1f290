/*
 * Tests match_arp on ARP and RARP frames built from hex text, both untagged and inside one 802.1Q
 * tag, with one field changed per case. Each case gives the expected outcome kind and the offset
 * of the address the outcome should name. The loops compare the returned pointers with addresses
 * in the frame's own bytes, so the rule must point into the frame rather than copy from it.
 */
#include "frames/arp_rule.h"

#include <gtest/gtest.h>

#include <vector>

#include "frames/ether_payload.h"
#include "tests/frames/frame_bytes.h"

namespace hw::frames {
namespace {

using Kind = ArpOutcome::Kind;

// An ARP request from 02-11-22-33-44-55 (Ethernet source 00-0A-0B-0C-0D-0E) for 10.0.0.1,
// sender 10.0.0.9; each case changes one field.
std::string arp(const std::string& type = "08 06", const std::string& hardware = "00 01",
                const std::string& sizes = "06 04",
                const std::string& sender = "02 11 22 33 44 55") {
  // Byte layout: destination 0, source 6, EtherType 12, hardware type 14, protocol type 16 (IPv4),
  // sizes 18 and 19, operation 20, sender MAC 22, sender IP 28, target MAC 32 and target IP 38.
  // That makes 42 bytes in all.
  return "ff ff ff ff ff ff  00 0a 0b 0c 0d 0e  " + type + "  " + hardware + "  08 00  " + sizes +
         "  00 01  " + sender + "  0a 00 00 09  00 00 00 00 00 00  0a 00 00 01";
}

// The same request in VLAN 5: the tag (81 00, tag control 00 05) before the EtherType.
std::string tagged(const std::string& type = "08 06", const std::string& hardware = "00 01",
                   const std::string& sizes = "06 04",
                   const std::string& sender = "02 11 22 33 44 55") {
  std::string plain = arp(type, hardware, sizes, sender);
  // The offset counts characters of text, not bytes. Each address is six two-digit bytes with five
  // single blanks and two trailing blanks, 19 characters, so character 38 falls just before the
  // EtherType and every later field moves four bytes on.
  return plain.insert(38, "81 00 00 05  ");  // after the two addresses
}

TEST(ArpRuleTest, ReadsTheSenderOrNamesTheEthernetSource) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    Kind kind;
    std::size_t mac_at;  // where the named address starts; 0 when none is
  } cases[] = {
      {"request", bytes_of(arp()), Kind::kSighting, 22},
      {"RARP", bytes_of(arp("80 35")), Kind::kSighting, 22},
      {"IPv4 is not ARP", bytes_of(arp("08 00")), Kind::kNone, 0},
      {"hardware type 6", bytes_of(arp("08 06", "00 06")), Kind::kBadHardwareType, 6},
      {"hardware size 8", bytes_of(arp("08 06", "00 01", "08 04")), Kind::kBadHardwareSize, 6},
      {"protocol size 16: quietly nothing", bytes_of(arp("08 06", "00 01", "06 10")), Kind::kNone,
       0},
      {"sender prefix 00-00-00", bytes_of(arp("08 06", "00 01", "06 04", "00 00 00 33 44 55")),
       Kind::kNone, 0},
      {"multicast sender", bytes_of(arp("08 06", "00 01", "06 04", "01 00 5e 00 00 01")),
       Kind::kNone, 0},
      {"41 bytes", first(41, bytes_of(arp())), Kind::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ArpOutcome outcome = match_arp(c.frame);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.mac, c.mac_at == 0 ? nullptr : c.frame.data() + c.mac_at);
    // Offset 28 is the 14-byte header, plus 8 bytes of types, sizes and operation, plus the 6-byte
    // sender MAC. Only a sighting carries an IP.
    EXPECT_EQ(outcome.ip, c.kind == Kind::kSighting ? c.frame.data() + 28 : nullptr);
  }
}

// Inside one 802.1Q tag the message starts at 18: sender MAC at 26, sender IP at 32.
TEST(ArpRuleTest, ReadsInsideOneTagWhereThePayloadStarts) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    Kind kind;
    std::size_t mac_at;
  } cases[] = {
      {"request in VLAN 5", bytes_of(tagged()), Kind::kSighting, 26},
      {"RARP in VLAN 5", bytes_of(tagged("80 35")), Kind::kSighting, 26},
      {"hardware type 6 names the Ethernet source", bytes_of(tagged("08 06", "00 06")),
       Kind::kBadHardwareType, 6},
      {"hardware size 8 names the Ethernet source", bytes_of(tagged("08 06", "00 01", "08 04")),
       Kind::kBadHardwareSize, 6},
      {"multicast sender", bytes_of(tagged("08 06", "00 01", "06 04", "01 00 5e 00 00 01")),
       Kind::kNone, 0},
      {"46 bytes are enough", first(46, bytes_of(tagged())), Kind::kSighting, 26},
      {"45 bytes are not", first(45, bytes_of(tagged())), Kind::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = ether_payload(c.frame, true);
    // A frame that ether_payload refuses never reaches match_arp, so each kNone in this table is
    // the rule's own answer; ether_payload accepts even the 45-byte frame.
    ASSERT_TRUE(payload.has_value());
    const ArpOutcome outcome = match_arp(c.frame, *payload);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.mac, c.mac_at == 0 ? nullptr : c.frame.data() + c.mac_at);
    // Offset 32 is 18 for the tagged header plus the same 14 bytes that lead to the sender IP when
    // the frame is untagged.
    EXPECT_EQ(outcome.ip, c.kind == Kind::kSighting ? c.frame.data() + 32 : nullptr);
  }
}

}  // namespace
}  // namespace hw::frames
