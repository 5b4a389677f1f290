/*
 * Tests parse_mac_prefix, the ignore and except list parsers, and AlertFilter's two decisions.
 * is_randomized marks locally administered unicast addresses unless an except-list prefix covers
 * them. quiet is true for an ignore-list match, or for a randomized address when the first
 * constructor argument is true. A bad list item raises std::invalid_argument that quotes the item.
 */
#include "alerts/alert_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hw::alerts {
namespace {

// Fills bytes in order and counts them in length, so prefix({0x02}) stands for a one-byte prefix.
MacPrefix prefix(std::vector<std::uint8_t> bytes) {
  MacPrefix p;
  for (const std::uint8_t b : bytes) p.bytes[p.length++] = b;
  return p;
}

TEST(AlertFilterTest, ReadsEveryWrittenFormOfAnAddressOrPrefix) {
  struct Case {
    const char* text;
    std::optional<MacPrefix> expected;
  } cases[] = {
      {"00:11:22:33:44:55", prefix({0x00, 0x11, 0x22, 0x33, 0x44, 0x55})},
      {"001122-334455", prefix({0x00, 0x11, 0x22, 0x33, 0x44, 0x55})},
      {"00-11-22-33-44-55", prefix({0x00, 0x11, 0x22, 0x33, 0x44, 0x55})},
      {"001122334455", prefix({0x00, 0x11, 0x22, 0x33, 0x44, 0x55})},
      {"0011.2233.4455", prefix({0x00, 0x11, 0x22, 0x33, 0x44, 0x55})},
      {"aa:BB:cC", prefix({0xAA, 0xBB, 0xCC})},
      {"525400", prefix({0x52, 0x54, 0x00})},
      {"5254.00", prefix({0x52, 0x54, 0x00})},
      {"02-42", prefix({0x02, 0x42})},
      {"02", prefix({0x02})},
      // Refused: half bytes, separators out of place or mixed, too long, not hex.
      {"", std::nullopt},
      {"0", std::nullopt},
      {"52:5:400", std::nullopt},
      {"525:400", std::nullopt},
      {":525400", std::nullopt},
      {"525400:", std::nullopt},
      {"52::54", std::nullopt},
      {"52:54-00", std::nullopt},
      {"52.54.00", std::nullopt},  // dots group two bytes
      {"00:11:22:33:44:55:66", std::nullopt},
      {"00112233445566", std::nullopt},
      {"52 54 00", std::nullopt},
      {"5g5400", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Every form of the same bytes must give an equal MacPrefix; refused text gives nullopt.
    EXPECT_EQ(parse_mac_prefix(c.text), c.expected);
  }
}

// The first byte's two low bits decide: 0x02 set (locally administered) and 0x01 clear (not a
// group address).
TEST(AlertFilterTest, MarksLocallyAdministeredAddressesUnlessExcepted) {
  struct Case {
    const char* mac;
    const char* except;
    bool randomized;
  } cases[] = {
      {"020000-000030", "", true},
      {"16A2B3-C4D5E6", "", true},
      {"DA0102-030405", "", true},
      {"FE0000-000001", "", true},
      {"6e:00:00:00:00:01", "", true},  // any written form, any letter case
      {"005056-000010", "", false},
      {"0400FF-000001", "", false},
      {"F80000-000001", "", false},
      {"CC0000-000001", "", false},
      {"010000-000001", "", false},  // group addresses: never a station's own
      {"030000-000001", "", false},
      {"FF0000-000001", "", false},
      {"not a mac", "", false},
      {"020000", "", false},  // a prefix is no station
      // Excepted prefixes of every length, with and without separators.
      {"525400-123456", "52:54:00", false},
      {"525400-123456", "525400", false},
      {"525400-123456", "5254.00", false},
      {"024200-AC1102", "02-42", false},
      {"024200-AC1102", "02", false},
      {"024200-AC1102", "0242", false},
      {"024200-AC1102", "02:42:00:ac", false},
      {"024200-AC1102", "02:42:00:ac:11", false},
      {"024200-AC1102", "02:42:00:ac:11:02", false},
      {"024200-AC1102", "  525400 , 0242 ", false},
      // An exception of others leaves them randomized.
      {"525500-123456", "52:54:00", true},
      {"024200-AC1103", "02:42:00:ac:11:02", true},
      {"0A4200-AC1102", "02", true},
      {"024300-AC1102", "525400, 02-42", true},
  };
  // For 16A2B3, 0x16 has 0x02 set and 0x01 clear, so it is randomized. 0x04 lacks 0x02, and 0x03
  // has 0x01 set, so neither is.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mac) + " except '" + c.except + "'");
    // The first argument false: addresses are marked, but marking alone never quiets.
    const AlertFilter filter(false, parse_prefix_list(c.except), {});
    EXPECT_EQ(filter.is_randomized(c.mac), c.randomized);
    // Marked is not quieted: alerts/randomized decides that.
    EXPECT_FALSE(filter.quiet(c.mac, "10.0.0.1"));
    // The first argument true: exactly the randomized addresses are quieted.
    const AlertFilter quieting(true, parse_prefix_list(c.except), {});
    EXPECT_EQ(quieting.quiet(c.mac, "10.0.0.1"), c.randomized);
  }
}

TEST(AlertFilterTest, IgnoreListQuietsTheStationsItNames) {
  struct Case {
    const char* name;
    const char* ignore;
    const char* mac;
    const char* ip;
    bool quiet;
  } cases[] = {
      {"nothing ignored", "", "001122-334455", "10.0.0.1", false},
      {"address with colons", "00:11:22:33:44:55", "001122-334455", "10.0.0.1", true},
      {"address as the table writes it", "001122-334455", "001122-334455", "10.0.0.1", true},
      {"address with dashes", "00-11-22-33-44-55", "001122-334455", "10.0.0.1", true},
      {"bare address", "001122334455", "001122-334455", "10.0.0.1", true},
      {"address in dotted groups", "0011.2233.4455", "001122-334455", "10.0.0.1", true},
      {"lower case", "00:aa:bb:cc:dd:ee", "00AABB-CCDDEE", "10.0.0.1", true},
      {"another address", "00:11:22:33:44:56", "001122-334455", "10.0.0.1", false},
      {"vendor prefix", "001122", "001122-334455", "10.0.0.1", true},
      {"vendor prefix with colons", "00:11:22", "001122-FFFFFF", "10.0.0.1", true},
      {"another vendor", "00:11:23", "001122-334455", "10.0.0.1", false},
      {"IPv4 address", "10.0.0.1", "001122-334455", "10.0.0.1", true},
      {"another IPv4 address", "10.0.0.2", "001122-334455", "10.0.0.1", false},
      {"/32 block", "10.0.0.1/32", "001122-334455", "10.0.0.1", true},
      {"/32 block of another", "10.0.0.1/32", "001122-334455", "10.0.0.2", false},
      {"/24 block", "192.168.7.0/24", "001122-334455", "192.168.7.200", true},
      {"/24 block of another", "192.168.7.0/24", "001122-334455", "192.168.8.1", false},
      {"block with host bits", "192.168.7.99/24", "001122-334455", "192.168.7.1", true},
      {"/0 block: everyone", "0.0.0.0/0", "001122-334455", "203.0.113.9", true},
      {"/0 block takes a probe's 0.0.0.0", "0.0.0.0/0", "001122-334455", "0.0.0.0", true},
      {"blanks and several items", " 10.9.0.0/16 ,\t00:11:22 ", "001122-334455", "10.0.0.1", true},
      {"the second item of several", "00:99:99, 10.0.0.0/8", "001122-334455", "10.2.3.4", true},
      {"none of several", "00:99:99, 10.0.0.0/8", "001122-334455", "11.2.3.4", false},
      {"an address no item reads", "10.0.0.0/8", "001122-334455", "10.0.0.1(D)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No except list and marking switched off, so only the ignore list can quiet.
    const AlertFilter filter(false, {}, parse_ignore_list(c.ignore));
    EXPECT_EQ(filter.quiet(c.mac, c.ip), c.quiet);
  }
}

TEST(AlertFilterTest, BadListItemsAreNamed) {
  const std::string ignore_kind =
      "not an Ethernet address, vendor prefix, IPv4 address or CIDR block: ";
  const std::string except_kind = "not an Ethernet address prefix of 1 to 6 bytes: ";
  struct Case {
    bool ignore_list;  // else the except list
    const char* text;
    const char* bad_item;
  } cases[] = {
      {true, "10.0.0.1, 10.0.0.256", "10.0.0.256"},
      {true, "10.0.0.0/33", "10.0.0.0/33"},
      {true, "10.0.0.0/", "10.0.0.0/"},
      {true, "10.0.0.0/8x", "10.0.0.0/8x"},
      {true, "00:11", "00:11"},  // neither an address nor a vendor prefix
      {true, "00:11:22:33", "00:11:22:33"},
      {true, "10.20.30", "10.20.30"},  // a network written short
      {true, "001122,", ""},
      {true, "gateway", "gateway"},
      {false, "52:54:00, 2:42", "2:42"},
      {false, "00:11:22:33:44:55:66", "00:11:22:33:44:55:66"},
      {false, "525400 0242", "525400 0242"},  // a comma missing
      {false, ",", ""},
  };
  for (const Case& c : cases) {
    // Two- and four-byte prefixes are no ignore item, though the except list takes them. A
    // trailing or lone comma yields an empty item, quoted as ''.
    SCOPED_TRACE(c.text);
    try {
      if (c.ignore_list) {
        (void)parse_ignore_list(c.text);
      } else {
        (void)parse_prefix_list(c.text);
      }
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // The message is the list's kind text followed by the bad item in single quotes.
      EXPECT_EQ(e.what(), (c.ignore_list ? ignore_kind : except_kind) + "'" + c.bad_item + "'");
    }
  }
}

}  // namespace
}  // namespace hw::alerts
