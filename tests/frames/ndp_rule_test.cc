/*
 * Tests match_ndp on IPv6 frames built from hex text. frame_of wraps an ICMPv6 message from ns, na
 * or ra (plus link-layer options) in Ethernet and IPv6 headers. read unwraps it with ether_payload
 * and hands both to match_ndp, and check compares the notice with an Expected through the text
 * forms. A notice names one neighbour, its MAC and whether it speaks as a router. Malformed,
 * truncated or non-NDP messages, and group or unspecified addresses, must give no notice.
 */
#include "frames/ndp_rule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "frames/ether_payload.h"
#include "frames/text_forms.h"
#include "tests/frames/frame_bytes.h"

namespace hw::frames {
namespace {

using Kind = NdpNotice::Kind;

// Sixteen address bytes as hex, from the address's text.
std::string v6(const std::string& text) {
  // A text that fails to parse is flagged here, and value_or then gives sixteen zero bytes so the
  // frame keeps its layout.
  const auto address = Ipv6FromText(text);
  EXPECT_TRUE(address.has_value()) << text;
  std::string hex;
  // Room for two hex digits, the space and snprintf's terminating NUL: 0xfe becomes "fe ".
  char byte[4];
  for (const std::uint8_t b : address.value_or(std::array<std::uint8_t, 16>{})) {
    std::snprintf(byte, sizeof byte, "%02x ", b);
    hex += byte;
  }
  return hex;
}

// An IPv6 frame from 02-AA-BB-CC-DD-01 carrying one ICMPv6 message; the payload length is
// counted from the message's bytes.
struct Ndp {
  std::string icmp;                // type, code, checksum, body, options
  std::string source = "fe80::1";  // the IPv6 source
  std::string tag = "";            // between the source address and the EtherType
  std::string eth_source = "02 aa bb cc dd 01";
  std::string next_hop = "3a ff";  // next header ICMPv6, hop limit 255
  int length_extra = 0;            // added to the payload length
  std::string trailer = "";        // Ethernet padding, in no length
};

std::vector<std::uint8_t> frame_of(const Ndp& n) {
  const auto icmp = bytes_of(n.icmp);
  // The payload length counts only the ICMPv6 bytes plus length_extra, never the tag or trailer.
  // For example, ns("fe80::2", source_ll()) is 4 + 4 + 16 + 8 = 32 bytes, written 00 20.
  const auto length = static_cast<std::uint16_t>(icmp.size() + n.length_extra);
  // 33-33-00-00-00-01 is the Ethernet group for the ff02::1 destination, and 60 00 00 00 is
  // version 6 with zero traffic class and flow label.
  auto frame = bytes_of("33 33 00 00 00 01 " + n.eth_source + " " + n.tag + " 86 dd  60 00 00 00");
  frame.push_back(static_cast<std::uint8_t>(length >> 8));
  frame.push_back(static_cast<std::uint8_t>(length));
  const auto rest = bytes_of(n.next_hop + " " + v6(n.source) + v6("ff02::1"));
  frame.insert(frame.end(), rest.begin(), rest.end());
  frame.insert(frame.end(), icmp.begin(), icmp.end());
  // The trailer sits after the counted payload, so a reader that honours the length never reaches
  // it.
  const auto trailer = bytes_of(n.trailer);
  frame.insert(frame.end(), trailer.begin(), trailer.end());
  return frame;
}

const std::string kOptionMac = "02 aa bb cc dd 02";
// Link-layer address options: type, length 1 (8 bytes), the address.
std::string source_ll(const std::string& mac = kOptionMac) { return "01 01 " + mac + " "; }
std::string target_ll(const std::string& mac = kOptionMac) { return "02 01 " + mac + " "; }

// Solicitation: type 135, code, checksum, 4 reserved bytes, the target.
std::string ns(const std::string& target, const std::string& options = "") {
  return "87 00 00 00  00 00 00 00 " + v6(target) + options;
}
// Advertisement: type 136, code, checksum, flags (R 0x80, S 0x40, O 0x20), 3 reserved, target.
std::string na(const std::string& flags, const std::string& target,
               const std::string& options = "") {
  // flags is one hex byte: "e0" sets R, S and O, which makes the notice's router flag true.
  return "88 00 00 00 " + flags + " 00 00 00 " + v6(target) + options;
}
// Router advertisement: type 134, code, checksum, hop limit 64, flags, lifetime 1800,
// reachable time and retransmit timer.
std::string ra(const std::string& options = "") {
  return "86 00 00 00  40 00 07 08  00 00 00 00  00 00 00 00 " + options;
}

// What a notice should say, in text form: its kind, the neighbour's IPv6 address, its MAC and its
// router flag.
struct Expected {
  Kind kind;
  std::string address;
  std::string mac;
  bool router;
};

// An empty expected means no notice may come out, whether ether_payload or match_ndp refuses the
// frame.
struct Case {
  const char* name;
  Ndp ndp;
  std::optional<Expected> expected;
};

// A frame ether_payload cannot unwrap reads as no notice, the same outcome as match_ndp refusing
// it.
std::optional<NdpNotice> read(const std::vector<std::uint8_t>& frame) {
  const auto payload = ether_payload(frame, true);
  if (!payload) return std::nullopt;
  return match_ndp(frame, *payload);
}

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  // The frame lives until check returns, which the notice's pointers into it need.
  const auto frame = frame_of(c.ndp);
  const auto notice = read(frame);
  ASSERT_EQ(notice.has_value(), c.expected.has_value());
  if (!notice) return;
  EXPECT_EQ(notice->kind, c.expected->kind);
  EXPECT_EQ(Ipv6ToText(notice->address), c.expected->address);
  EXPECT_EQ(MacToText(notice->mac), c.expected->mac);
  EXPECT_EQ(notice->router, c.expected->router);
  // Both point into the frame.
  EXPECT_TRUE(notice->address >= frame.data() &&
              notice->address + 16 <= frame.data() + frame.size());
  EXPECT_TRUE(notice->mac >= frame.data() && notice->mac + 6 <= frame.data() + frame.size());
}

// The Ethernet source and the option's MAC differ only in the last byte, so the expected text
// shows which one the notice took.
const std::string kEthSource = "02AABB-CCDD01";
const std::string kOptionSource = "02AABB-CCDD02";

// Solicitations and router advertisements name the IPv6 source; probes (source ::) and
// advertisements name the target. The MAC comes from the source option, or from the target option
// for an advertisement, else from the Ethernet source. A probe always uses the Ethernet source.
TEST(NdpRuleTest, ReadsTheNeighbourEachMessageNames) {
  // Options are walked in turn: the source option is still found after a 32-byte type-3 option and
  // an 8-byte type-5 one. A length-2 link-layer option is passed over, and one 802.1Q tag is
  // allowed.
  const Case cases[] = {
      {"solicitation with its source's address",
       {.icmp = ns("fe80::2", source_ll())},
       Expected{Kind::kSolicitation, "fe80::1", kOptionSource, false}},
      {"solicitation without it",
       {.icmp = ns("fe80::2")},
       Expected{Kind::kSolicitation, "fe80::1", kEthSource, false}},
      {"solicitation from a global address",
       {.icmp = ns("2001:db8::2", source_ll()), .source = "2001:db8::1"},
       Expected{Kind::kSolicitation, "2001:db8::1", kOptionSource, false}},
      {"duplicate-address probe",
       {.icmp = ns("2001:db8::7"), .source = "::"},
       Expected{Kind::kDuplicateProbe, "2001:db8::7", kEthSource, false}},
      // A probe carries no link-layer option; one that does is still the Ethernet source's.
      {"duplicate-address probe with an option",
       {.icmp = ns("fe80::7", source_ll()), .source = "::"},
       Expected{Kind::kDuplicateProbe, "fe80::7", kEthSource, false}},
      {"advertisement with the target's address",
       {.icmp = na("60", "2001:db8::5", target_ll())},
       Expected{Kind::kAdvertisement, "2001:db8::5", kOptionSource, false}},
      {"advertisement without it",
       {.icmp = na("20", "2001:db8::5")},
       Expected{Kind::kAdvertisement, "2001:db8::5", kEthSource, false}},
      {"advertisement from a router",
       {.icmp = na("e0", "fe80::1", target_ll())},
       Expected{Kind::kAdvertisement, "fe80::1", kOptionSource, true}},
      {"advertisement with a source option only",
       {.icmp = na("40", "fe80::5", source_ll())},
       Expected{Kind::kAdvertisement, "fe80::5", kEthSource, false}},
      {"router advertisement",
       {.icmp = ra(source_ll())},
       Expected{Kind::kRouterAdvertisement, "fe80::1", kOptionSource, true}},
      {"router advertisement without the option",
       {.icmp = ra("03 04 40 c0 00 27 8d 00 00 09 3a 80 00 00 00 00 " + v6("2001:db8::"))},
       Expected{Kind::kRouterAdvertisement, "fe80::1", kEthSource, true}},
      {"router advertisement, the option after a prefix",
       {.icmp = ra("03 04 40 c0 00 27 8d 00 00 09 3a 80 00 00 00 00 " + v6("2001:db8::") +
                   "05 01 00 00 00 00 05 dc " + source_ll())},
       Expected{Kind::kRouterAdvertisement, "fe80::1", kOptionSource, true}},
      // A link-layer option of another length is another medium's address.
      {"a 16-byte link-layer option is not read",
       {.icmp = ns("fe80::2", "01 02 " + kOptionMac + " 00 00 00 00 00 00 00 00")},
       Expected{Kind::kSolicitation, "fe80::1", kEthSource, false}},
      {"padding past the payload is not read",
       {.icmp = ns("fe80::2"), .trailer = source_ll()},
       Expected{Kind::kSolicitation, "fe80::1", kEthSource, false}},
      {"inside one tag",
       {.icmp = ns("fe80::2", source_ll()), .tag = "81 00 00 0a"},
       Expected{Kind::kSolicitation, "fe80::1", kOptionSource, false}},
  };
  for (const Case& c : cases) check(c);
}

TEST(NdpRuleTest, LeavesOtherOrMalformedMessagesUnread) {
  // Refused cases: hop limit 254, a next header other than ICMPv6, code 1 ("87 01" followed by
  // ns's bytes from string offset 5), other message types, and any zero-length option even after a
  // good one. Also refused: options or a target cut off by the payload end, a payload length off
  // by one either way, and multicast or unspecified addresses. Group MACs, an Ethernet source
  // beginning 00-00-00 and two tags are refused too.
  const Case cases[] = {
      {"hop limit 254", {.icmp = ns("fe80::2", source_ll()), .next_hop = "3a fe"}, std::nullopt},
      {"behind a hop-by-hop header", {.icmp = ns("fe80::2"), .next_hop = "00 ff"}, std::nullopt},
      {"code 1", {.icmp = "87 01" + ns("fe80::2").substr(5)}, std::nullopt},
      {"echo request", {.icmp = "80 00 00 00 00 01 00 01"}, std::nullopt},
      {"redirect",
       {.icmp = "89 00 00 00 00 00 00 00" + v6("fe80::2") + v6("fe80::3")},
       std::nullopt},
      {"zero-length option", {.icmp = ns("fe80::2", "01 00 " + kOptionMac)}, std::nullopt},
      {"zero-length option after a good one",
       {.icmp = ra(source_ll() + "05 00 00 00 00 00 05 dc")},
       std::nullopt},
      {"option past the payload", {.icmp = ns("fe80::2", "01 02 " + kOptionMac)}, std::nullopt},
      {"a lone option byte", {.icmp = ns("fe80::2", "01")}, std::nullopt},
      {"solicitation without its target", {.icmp = "87 00 00 00  00 00 00 00"}, std::nullopt},
      {"payload length past the frame", {.icmp = ns("fe80::2"), .length_extra = 1}, std::nullopt},
      {"payload length short of the body",
       {.icmp = ns("fe80::2"), .length_extra = -1},
       std::nullopt},
      {"multicast target", {.icmp = na("20", "ff02::1", target_ll())}, std::nullopt},
      {"probe for a multicast address",
       {.icmp = ns("ff02::1:ff00:7"), .source = "::"},
       std::nullopt},
      {"unspecified target", {.icmp = na("20", "::", target_ll())}, std::nullopt},
      {"multicast source", {.icmp = ra(), .source = "ff02::2"}, std::nullopt},
      {"group address in the option",
       {.icmp = ns("fe80::2", source_ll("33 33 00 00 00 01"))},
       std::nullopt},
      {"group Ethernet source",
       {.icmp = ns("fe80::2"), .eth_source = "03 aa bb cc dd 01"},
       std::nullopt},
      {"Ethernet source 00-00-00",
       {.icmp = na("20", "fe80::5"), .eth_source = "00 00 00 cc dd 01"},
       std::nullopt},
      {"two tags", {.icmp = ns("fe80::2"), .tag = "88 a8 00 64 81 00 00 0a"}, std::nullopt},
  };
  for (const Case& c : cases) check(c);
}

TEST(NdpRuleTest, MessageCutShortIsNotRead) {
  // The whole frame must match first, or the loop below would pass merely because nothing ever
  // matches. Each strict prefix then drops bytes the headers or payload length promise.
  const auto whole = frame_of({.icmp = ns("fe80::2", source_ll())});
  ASSERT_TRUE(read(whole).has_value());
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(read(first(n, whole)).has_value()) << n;
  }
}

}  // namespace
}  // namespace hw::frames
