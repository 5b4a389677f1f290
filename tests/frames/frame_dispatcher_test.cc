/*
 * Drives FrameDispatcher through DispatchFrame with hex-built frames and checks its three outputs:
 * events posted to a fake window, each carrying a tentry record; lines passed to the log callback;
 * and per-kind frame counters. The fixture fixes the clock, time zone and locale so that LastSeen
 * text is predictable. Builders produce ARP, HSRP, STP, CDP, DHCP and neighbour-advertisement
 * frames, and helpers change a field, insert a tag or cut a frame short. The tests cover which
 * frames post or log, one count per frame, throttling of repeated warnings, posting failures, the
 * learning switches for DHCP, IPv6 and VLAN reading, and that frames matching nothing allocate
 * nothing.
 */
#include "frames/frame_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frames/text_forms.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_event_poster.h"
#include "tests/fakes/fixed_local_time.h"
#include "tests/frames/allocation_count.h"
#include "tests/frames/frame_bytes.h"

namespace hw::frames {
namespace {

using namespace std::chrono_literals;

const std::string kBroadcastFromStation = "ff ff ff ff ff ff  00 11 22 33 44 55";
// The full request is 42 bytes untagged, with the ARP body from 14. That puts the sender MAC at
// 22, the sender IP at 28, the target MAC at 32 and the target IP at 38, the offsets the with()
// calls below use.
const std::string kArpBody =
    "00 01  08 00  06  04  00 01 "     // Ethernet, IPv4, lengths 6/4, request
    "00 11 22 33 44 55  c0 a8 01 14 "  // sender 192.168.1.20
    "00 00 00 00 00 00  c0 a8 01 01";  // target 192.168.1.1
// ARP request from 00-11-22-33-44-55 / 192.168.1.20 for 192.168.1.1, without padding.
const std::string kArpRequest = kBroadcastFromStation + " 08 06 " + kArpBody;

// The ARP request with one field at byte offset `at` replaced.
std::string with(std::string hex, std::size_t at, const std::string& bytes) {
  // This works on any hex text. With the blanks removed, byte `at` is characters 2*at and 2*at+1.
  // The replacement overwrites as many characters as it has, so the frame keeps its length, and
  // the result is re-spaced with a trailing blank that bytes_of ignores. For example, with(arp,
  // 21, "02") turns the operation into a reply.
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  std::string replacement = bytes;
  replacement.erase(std::remove(replacement.begin(), replacement.end(), ' '), replacement.end());
  hex.replace(at * 2, replacement.size(), replacement);
  std::string spaced;
  for (std::size_t i = 0; i < hex.size(); i += 2) spaced += hex.substr(i, 2) + " ";
  return spaced;
}

// HSRP advertise (op code 3) from 10.1.1.2 / 00-0C-85-11-22-33, state at offset 48.
// With options the IPv4 header grows to 24 bytes and everything after it moves by four.
std::string hsrp(const std::string& op_code, const std::string& state,
                 const std::string& dst_port = "07 c1", bool ip_options = false) {
  // Without options, the IPv4 header runs from 14 to 33 (total length 48, TTL 1, UDP). Source port
  // 1985 is at 34, the destination port at 36 (1985, or 2029 for 07 ed), UDP length 28 at 38, and
  // the HSRP bytes start at 42, 62 bytes in all.
  return "01 00 5e 00 00 02  00 0c 85 11 22 33  08 00 " +                // IPv4
         std::string(ip_options ? "46" : "45") +                         // header length
         " 00 00 30 00 00 00 00 01 11 00 00 0a 01 01 02 e0 00 00 02 " +  // UDP, 10.1.1.2
         std::string(ip_options ? "01 01 01 00 " : "") +                 // NOP NOP NOP EOL
         "07 c1 " + dst_port +
         " 00 1c 00 00 "  // ports at 34/36
         "00 " +
         op_code + " 00 02 00 10 " + state +
         " 00 "                                  // op 43, state 48
         "00 01 00 00 00 00 00 00 00 00 00 00";  // to offset 61
}

// Configuration BPDU with the given flags from bridge 8000.00-1A-2B-3C-4D-5E, port 0x8002.
std::string bpdu(const std::string& flags) {
  // Offsets: 802.3 length 38 at 12, LLC 42 42 03 at 14, flags at 21, root id at 22, cost at 30,
  // bridge id at 34 with its last six bytes the bridge MAC, and port id at 42, giving 52 bytes
  // before padding. The Ethernet source ends in 5F while the bridge id ends in 5E, so the posted
  // address shows which of the two the rule reports.
  return "01 80 c2 00 00 00  00 1a 2b 3c 4d 5f  00 26 "  // 802.3 length 38
         "42 42 03  00 00 00 00 " +
         flags +                                   // LLC at 14, flags at 21
         " 80 00 00 1a 2b 3c 4d 5e  00 00 00 00 "  // root id, cost
         "80 00 00 1a 2b 3c 4d 5e  80 02 "         // bridge id at 34, port at 42
         "00 00 14 00 02 00 0f 00";
}

// n zero bytes as hex.
std::string zeros(std::size_t n) {
  std::string hex;
  for (std::size_t i = 0; i < n; ++i) hex += "00 ";
  return hex;
}

// The same frame with `tag` (hex) between the source address and the EtherType.
std::vector<std::uint8_t> tagged(const std::vector<std::uint8_t>& frame, const std::string& tag) {
  // Inserting at 12 puts the tag before the EtherType and shifts every later byte, so offsets
  // taken from the untagged frame no longer apply.
  auto with_tag = frame;
  const auto tag_bytes = bytes_of(tag);
  with_tag.insert(with_tag.begin() + 12, tag_bytes.begin(), tag_bytes.end());
  return with_tag;
}

// The frame with the byte at `at` set to value.
std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> frame, std::size_t at,
                                    std::uint8_t value) {
  // at must be below the frame's size.
  frame[at] = value;
  return frame;
}

// A DHCP DISCOVER from client 00-11-22-33-44-55: IPv4 of 285 bytes (01 1d), UDP 68 to 67 of
// 265 bytes (01 09), BOOTP request for a 6-byte Ethernet address, the client address at 28,
// the magic cookie at 236, then host name "lap1" and vendor class "udhcp".
const std::vector<std::uint8_t> kDhcpDiscover =
    bytes_of(kBroadcastFromStation +
             " 08 00  45 00 01 1d 00 00 00 00 40 11 00 00 00 00 00 00 ff ff ff ff "
             " 00 44 00 43 01 09 00 00  01 01 06 00 " +
             zeros(24) + "00 11 22 33 44 55 " + zeros(202) +
             "63 82 53 63  35 01 01  0c 04 6c 61 70 31  3c 05 75 64 68 63 70  ff");

// A router's solicited neighbour advertisement (flags e0: router, solicited, override) for
// fe80::1 from 00-11-22-33-44-55, with its target link-layer address option: IPv6 payload of
// 32 bytes, ICMPv6, hop limit 255.
const std::vector<std::uint8_t> kNeighbourAdvertisement = bytes_of(
    "33 33 00 00 00 01  00 11 22 33 44 55  86 dd  60 00 00 00  00 20 3a ff "
    "fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01  ff 02 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 01  88 00 00 00  e0 00 00 00  fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01 "
    "02 01 00 11 22 33 44 55");

// One expected post: the message id and the record's IP, MAC and HostName texts. Vendor and
// LastSeen are checked separately against fixed values.
struct Expected {
  std::uint32_t message;
  std::string ip;
  std::string mac;
  std::string host_name;
};

class FrameDispatcherTest : public ::testing::Test {
 protected:
  // UTC and the C locale make the LastSeen text depend on the fake clock alone.
  void SetUp() override { fakes::use_utc_and_c_locale(); }

  void dispatch(const std::vector<std::uint8_t>& bytes) {
    // DispatchFrame takes a 16-bit length, so every frame here must stay below 65,536 bytes.
    dispatcher_.DispatchFrame(bytes.data(), static_cast<std::uint16_t>(bytes.size()));
  }

  // Fixed start reading: every LastSeen below is this time in month/day/two-digit-year and 24-hour
  // form, or a later reading after advance().
  fakes::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 7h + 18min +
                          35s};
  fakes::FakeEventPoster window_;
  std::vector<std::string> log_;
  // Members are built in declaration order, so window_, clock_ and log_ exist before the
  // dispatcher is constructed from them. The callback appends each log line.
  FrameDispatcher dispatcher_{window_, clock_,
                              [this](std::string_view l) { log_.emplace_back(l); }};
};

TEST_F(FrameDispatcherTest, PostsWhatEachFrameShows) {
  const std::string arp = kArpRequest;
  const std::string kCdpDst = "01 00 0c cc cc cc";
  // Each case gives the frame, the posts expected in order and the exact log lines. Learning is at
  // its default here, so the tagged ARP and the DHCP broadcast post nothing. One frame can match
  // two rules, ARP before CDP, and HSRP's state and STP's port text travel in HostName.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<Expected> posts;
    std::vector<std::string> log;
  } cases[] = {
      {"ARP request", bytes_of(arp, 60), {{WM_ARP_EVENT, "192.168.1.20", "001122-334455", ""}}, {}},
      {"ARP request, unpadded 42 bytes",
       bytes_of(arp),
       {{WM_ARP_EVENT, "192.168.1.20", "001122-334455", ""}},
       {}},
      {"ARP reply",
       bytes_of(with(with(arp, 21, "02"), 22, "00 0c 85 11 22 33 0a 01 01 02"), 60),
       {{WM_ARP_EVENT, "10.1.1.2", "000C85-112233", ""}},
       {}},
      {"ARP probe",
       bytes_of(with(arp, 28, "00 00 00 00"), 60),
       {{WM_ARP_EVENT, "0.0.0.0", "001122-334455", ""}},
       {}},
      {"RARP request",
       bytes_of(with(with(with(arp, 12, "80 35"), 21, "03"), 28, "00 00 00 00"), 60),
       {{WM_ARP_EVENT, "0.0.0.0", "001122-334455", ""}},
       {}},
      {"sender 00-00-00-...", bytes_of(with(arp, 22, "00 00 00 12 34 56"), 60), {}, {}},
      // The group bit (the low bit of the first byte): no station sends from such an address.
      {"multicast sender", bytes_of(with(arp, 22, "01 11 22 33 44 55"), 60), {}, {}},
      {"broadcast sender", bytes_of(with(arp, 22, "ff ff ff ff ff ff"), 60), {}, {}},
      {"locally administered sender",
       bytes_of(with(arp, 22, "02 11 22 33 44 55"), 60),
       {{WM_ARP_EVENT, "192.168.1.20", "021122-334455", ""}},
       {}},
      {"hardware type 6",
       bytes_of(with(with(arp, 6, "00 a0 c9 14 c8 29"), 14, "00 06"), 60),
       {},
       {"bad hardware_type from 00A0C9-14C829"}},
      {"hardware length 8",
       bytes_of(with(arp, 18, "08"), 60),
       {},
       {"bad hardware_size from 001122-334455"}},
      {"protocol length 16", bytes_of(with(arp, 19, "10"), 60), {}, {}},
      {"40-byte ARP frame", first(40, bytes_of(arp)), {}, {}},
      {"VLAN-tagged ARP",
       bytes_of(kBroadcastFromStation + " 81 00 00 05  08 06 " + kArpBody, 64),
       {},
       {}},
      {"ARP to the CDP address",
       bytes_of(with(arp, 0, kCdpDst), 60),
       {{WM_ARP_EVENT, "192.168.1.20", "001122-334455", ""},
        {WM_CDP_EVENT, "", "001122-334455", ""}},
       {}},
      {"HSRP advertise, active",
       bytes_of(hsrp("03", "03")),
       {{WM_HSRP_EVENT, "10.1.1.2", "000C85-112233", "Active"}},
       {}},
      {"HSRP advertise, standby", bytes_of(hsrp("03", "02")), {}, {}},
      {"HSRP hello", bytes_of(hsrp("00", "03")), {}, {}},
      {"HSRP to port 2029", bytes_of(hsrp("03", "03", "07 ed")), {}, {}},
      {"HSRP with IPv4 options", bytes_of(hsrp("03", "03", "07 c1", true)), {}, {}},
      {"BPDU, topology change",
       bytes_of(bpdu("01"), 60),
       {{WM_STP_EVENT, "", "001A2B-3C4D5E", "0x8002"}},
       {}},
      {"BPDU, acknowledgement only", bytes_of(bpdu("80"), 60), {}, {}},
      {"BPDU, both flags",
       bytes_of(bpdu("81"), 60),
       {{WM_STP_EVENT, "", "001A2B-3C4D5E", "0x8002"}},
       {}},
      {"CDP",
       bytes_of(kCdpDst + " 00 0c 85 11 22 33 00 20 aa aa 03 00 00 0c 20 00", 60),
       {{WM_CDP_EVENT, "", "000C85-112233", ""}},
       {}},
      {"DHCP broadcast",
       bytes_of("ff ff ff ff ff ff 00 11 22 33 44 55 08 00 45 00 01 48 00 00 00 00 40 11 00 00 "
                "00 00 00 00 ff ff ff ff 00 44 00 43 01 34 00 00",
                342),
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Posts and log are cleared for each case but the dispatcher is not, so repeat-warning state
    // carries over. The two warning cases come from different stations and each logs its own line.
    window_.clear();
    log_.clear();
    ASSERT_FALSE(c.bytes.empty());
    dispatch(c.bytes);
    const auto posts = window_.posts();
    ASSERT_EQ(posts.size(), c.posts.size());
    for (std::size_t i = 0; i < posts.size(); ++i) {
      EXPECT_EQ(posts[i].message, c.posts[i].message);
      EXPECT_EQ(posts[i].record.IP, c.posts[i].ip);
      EXPECT_EQ(posts[i].record.MAC, c.posts[i].mac);
      EXPECT_EQ(posts[i].record.HostName, c.posts[i].host_name);
      // No frame here fills Vendor, and every post shares the clock's single reading because it is
      // never advanced.
      EXPECT_EQ(posts[i].record.Vendor, "");
      EXPECT_EQ(posts[i].record.LastSeen, "12/16/26 07:18:35");
    }
    EXPECT_EQ(log_, c.log);
  }
}

TEST_F(FrameDispatcherTest, CountsEachFrameOnceUnderOneKind) {
  const std::string arp = kArpRequest;
  const std::string kCdpDst = "01 00 0c cc cc cc";
  // A frame is counted under its rule's kind even when the rule then posts nothing, as the
  // bad-hardware and group-sender ARP cases show. The HSRP hello, by contrast, falls to kOther.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    FrameKind kind;
  } cases[] = {
      {"ARP request", bytes_of(arp, 60), FrameKind::kArp},
      // ARP by its EtherType, whether or not it was a sighting.
      {"ARP with a bad hardware type", bytes_of(with(arp, 14, "00 06"), 60), FrameKind::kArp},
      {"ARP from a group address", bytes_of(with(arp, 22, "01 11 22 33 44 55"), 60),
       FrameKind::kArp},
      {"40-byte ARP frame", first(40, bytes_of(arp)), FrameKind::kArp},
      {"ARP to the CDP address", bytes_of(with(arp, 0, kCdpDst), 60), FrameKind::kArp},
      {"RARP request", bytes_of(with(with(arp, 12, "80 35"), 21, "03"), 60), FrameKind::kRarp},
      {"VLAN-tagged ARP", bytes_of(kBroadcastFromStation + " 81 00 00 05  08 06 " + kArpBody, 64),
       FrameKind::kOther},
      {"HSRP advertise, active", bytes_of(hsrp("03", "03")), FrameKind::kHsrp},
      {"HSRP hello", bytes_of(hsrp("00", "03")), FrameKind::kOther},
      {"BPDU, topology change", bytes_of(bpdu("01"), 60), FrameKind::kStp},
      {"CDP", bytes_of(kCdpDst + " 00 0c 85 11 22 33 00 20 aa aa 03 00 00 0c 20 00", 60),
       FrameKind::kCdp},
      {"DHCP broadcast", bytes_of("ff ff ff ff ff ff 00 11 22 33 44 55 08 00 45 00", 342),
       FrameKind::kOther},
      {"shorter than an Ethernet header", first(13, bytes_of(arp)), FrameKind::kOther},
  };
  const FrameKind kinds[] = {FrameKind::kArp, FrameKind::kRarp, FrameKind::kHsrp,
                             FrameKind::kStp, FrameKind::kCdp,  FrameKind::kDhcp,
                             FrameKind::kNdp, FrameKind::kOther};
  // kinds must list every kind once, so that the loop checks all counters after each frame.
  ASSERT_EQ(std::size(kinds), kFrameKinds);
  // This is a running tally. operator[] starts unseen kinds at zero, so after each frame every
  // counter must equal the number of frames expected under it.
  std::map<FrameKind, std::uint64_t> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch(c.bytes);
    ++expected[c.kind];
    for (const FrameKind k : kinds)
      EXPECT_EQ(dispatcher_.frames(k), expected[k]) << static_cast<int>(k);
  }
  // No frame, or one of no bytes, is not a frame handled.
  dispatcher_.DispatchFrame(nullptr, 60);
  dispatcher_.DispatchFrame(cases[0].bytes.data(), 0);
  for (const FrameKind k : kinds) EXPECT_EQ(dispatcher_.frames(k), expected[k]);
}

TEST(FrameKindTest, NamesAreTheMetricsLabels) {
  EXPECT_EQ(frame_kind_name(FrameKind::kArp), "arp");
  EXPECT_EQ(frame_kind_name(FrameKind::kRarp), "rarp");
  EXPECT_EQ(frame_kind_name(FrameKind::kHsrp), "hsrp");
  EXPECT_EQ(frame_kind_name(FrameKind::kStp), "stp");
  EXPECT_EQ(frame_kind_name(FrameKind::kCdp), "cdp");
  EXPECT_EQ(frame_kind_name(FrameKind::kDhcp), "dhcp");
  EXPECT_EQ(frame_kind_name(FrameKind::kNdp), "ndp");
  EXPECT_EQ(frame_kind_name(FrameKind::kOther), "other");
}

TEST_F(FrameDispatcherTest, EveryPostTakesAFreshTimeReading) {
  const auto bytes = bytes_of(kArpRequest, 60);
  dispatch(bytes);
  // Frames share no cached time: the second post shows the clock one second on.
  clock_.advance(1s);
  dispatch(bytes);
  const auto posts = window_.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].record.LastSeen, "12/16/26 07:18:35");
  EXPECT_EQ(posts[1].record.LastSeen, "12/16/26 07:18:36");
}

// A frame that comes with the time its capture read is seen then, whatever the clock says.
TEST_F(FrameDispatcherTest, AFramesOwnTimeIsKept) {
  const auto bytes = bytes_of(kArpRequest, 60);
  // The third argument is the capture time, so LastSeen shows three seconds before the clock's
  // reading.
  dispatcher_.DispatchFrame(bytes.data(), static_cast<std::uint16_t>(bytes.size()),
                            clock_.now() - 3s);
  const auto posts = window_.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].record.LastSeen, "12/16/26 07:18:32");
}

TEST_F(FrameDispatcherTest, AWarningRepeatedWithinASecondIsHeldBackAndCounted) {
  const auto from_a = bytes_of(with(with(kArpRequest, 6, "00 a0 c9 14 c8 29"), 14, "00 06"), 60);
  const auto from_b = bytes_of(with(kArpRequest, 18, "08"), 60);
  const auto quiet = bytes_of(kArpRequest, 60);
  const std::string a = "bad hardware_type from 00A0C9-14C829";
  const std::string b = "bad hardware_size from 001122-334455";

  // Trace: the first A logs, and the five more within the same second are held (count 5). B is a
  // different line and logs. The A at 500 ms is held (count 6). At one second the count line is
  // written before the line itself.
  dispatch(from_a);
  for (int i = 0; i < 5; ++i) dispatch(from_a);
  dispatch(from_b);  // another station's line is its own
  clock_.advance(500ms);
  dispatch(from_a);
  EXPECT_EQ(log_, (std::vector<std::string>{a, b}));

  clock_.advance(500ms);  // a second after A's line: the count, then the line again
  dispatch(from_a);
  EXPECT_EQ(log_, (std::vector<std::string>{a, b, "last message repeated 6 times: " + a, a}));

  // A flood that ends: its count follows with the next frame of any kind once the second is
  // over, or at the stop.
  log_.clear();
  // Both A frames fall in the same second as A's last line, so both are held. The quiet frame 1.5
  // s later writes their count although it warns of nothing.
  dispatch(from_a);
  dispatch(from_a);
  clock_.advance(1500ms);
  dispatch(quiet);
  EXPECT_EQ(log_, std::vector<std::string>{"last message repeated 2 times: " + a});
  log_.clear();
  // B last logged 2.5 s earlier, so the first B logs and the next two are held until
  // FlushRepeatedLines writes their count.
  dispatch(from_b);
  dispatch(from_b);
  dispatch(from_b);
  dispatcher_.FlushRepeatedLines();
  EXPECT_EQ(log_, (std::vector<std::string>{b, "last message repeated 2 times: " + b}));
  EXPECT_EQ(window_.posts().size(), 1u);  // only the good frame was posted
}

TEST_F(FrameDispatcherTest, NoFrameOrNoLengthDoesNothing) {
  const auto bytes = bytes_of(kArpRequest, 60);
  dispatcher_.DispatchFrame(nullptr, 60);
  dispatcher_.DispatchFrame(bytes.data(), 0);
  EXPECT_TRUE(window_.posts().empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(FrameDispatcherTest, FramesShorterThanARuleReadsMatchNothing) {
  // Every prefix shorter than the bytes its rule reads (ARP 42, HSRP 58, STP 44); the
  // sanitizer build sees any read past the end.
  const std::pair<std::string, std::size_t> kinds[] = {
      {kArpRequest, 42}, {hsrp("03", "03"), 58}, {bpdu("01"), 44}};
  for (const auto& [hex, needed] : kinds) {
    // Each frame is padded to 64 and then cut, so only the length varies. Each builder's frame
    // posts only at its needed length, which gives three posts in all.
    const auto whole = bytes_of(hex, 64);
    for (std::size_t n = 1; n < needed; ++n) dispatch(first(n, whole));
    dispatch(first(needed, whole));  // and the shortest that does match
  }
  EXPECT_EQ(window_.posts().size(), 3u);
  EXPECT_TRUE(log_.empty());
}

TEST_F(FrameDispatcherTest, PostingOperationsNeedTheirKeyTexts) {
  // Argument order as used here: Do_AddARP(ip, mac, time), Do_AddHSRP(ip, mac, time, state),
  // Do_AddSTP(port, mac, time) and Do_AddCDP(mac, time). Each call that lacks its IP or MAC posts
  // nothing.
  dispatcher_.Do_AddARP("", "001122-334455", "t");
  dispatcher_.Do_AddARP("10.0.0.1", "", "t");
  dispatcher_.Do_AddHSRP("", "000C85-112233", "t", "Active");
  dispatcher_.Do_AddHSRP("10.1.1.2", "", "t", "Active");
  dispatcher_.Do_AddSTP("0x8002", "", "t");
  dispatcher_.Do_AddCDP("", "t");
  EXPECT_TRUE(window_.posts().empty());
  dispatcher_.Do_AddSTP("", "001A2B-3C4D5E", "t");  // the port text may be empty
  EXPECT_EQ(window_.posts().size(), 1u);
}

TEST_F(FrameDispatcherTest, PostingFailureIsLoggedWithTheOperationsName) {
  // Posting fails with this text. Each operation logs its name, "exception:" and the text, and the
  // ARP-to-CDP frame gives two lines, ARP first.
  window_.failure = "queue broken";
  dispatch(bytes_of(with(kArpRequest, 0, "01 00 0c cc cc cc"), 60));
  dispatch(bytes_of(hsrp("03", "03")));
  dispatch(bytes_of(bpdu("01"), 60));
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "Do_AddARP exception:queue broken", "Do_AddCDP exception:queue broken",
                      "Do_AddHSRP exception:queue broken", "Do_AddSTP exception:queue broken"}));
}

TEST_F(FrameDispatcherTest, RefusedPostLosesTheEventQuietly) {
  // A refused post is not treated as an error: nothing is posted and nothing is logged.
  window_.refuse = true;
  dispatch(bytes_of(kArpRequest, 60));
  EXPECT_TRUE(window_.posts().empty());
  EXPECT_TRUE(log_.empty());
}

// What a record posted for the frames above holds.
tentry seen_record(std::string ip, StationFacts facts) {
  // Records in the switch tests are compared whole. IP is empty for DHCP and NDP posts, and this
  // MAC and LastSeen fit every frame used.
  return {.IP = std::move(ip),
          .MAC = "001122-334455",
          .Vendor = {},
          .LastSeen = "12/16/26 07:18:35",
          .HostName = {},
          .Facts = std::move(facts)};
}

StationFacts vlan_facts(std::uint16_t vlan) {
  StationFacts facts;
  facts.Vlan = vlan;
  return facts;
}

StationFacts dhcp_facts(std::uint16_t vlan) {
  StationFacts facts;
  facts.DhcpName = "lap1";
  facts.VendorClass = "udhcp";
  facts.Vlan = vlan;
  return facts;
}

StationFacts ndp_facts(std::uint16_t vlan) {
  StationFacts facts;
  // The address is the advertisement's target, seen at the clock's reading. Router matches the
  // router flag set in the advertisement's e0 flags byte.
  facts.IPv6 = {{.address = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                 .LastSeen = "12/16/26 07:18:35"}};
  facts.Vlan = vlan;
  facts.Router = true;
  return facts;
}

// With every switch off, the frames the switches are for are read exactly as before.
TEST_F(FrameDispatcherTest, LearningOffReadsFramesAsBefore) {
  // Learning{} is the default, with every switch off.
  ASSERT_EQ(dispatcher_.learning(), Learning{});
  const std::vector<std::uint8_t> frames[] = {
      bytes_of(kBroadcastFromStation + " 81 00 00 05  08 06 " + kArpBody, 64),
      tagged(bytes_of(with(kArpRequest, 14, "00 06"), 60), "81 00 00 05"),
      kDhcpDiscover,
      tagged(kDhcpDiscover, "81 00 00 07"),
      kNeighbourAdvertisement,
      tagged(kNeighbourAdvertisement, "81 00 00 0a"),
  };
  for (const auto& frame : frames) dispatch(frame);
  EXPECT_TRUE(window_.posts().empty());
  EXPECT_TRUE(log_.empty());
  // All six count as other, including the tagged ARP that the ARP rule reads once tags are on.
  EXPECT_EQ(dispatcher_.frames(FrameKind::kOther), std::size(frames));
  EXPECT_EQ(dispatcher_.frames(FrameKind::kArp), 0u);
  EXPECT_EQ(dispatcher_.frames(FrameKind::kDhcp), 0u);
  EXPECT_EQ(dispatcher_.frames(FrameKind::kNdp), 0u);
}

TEST_F(FrameDispatcherTest, EachSwitchReadsItsFramesPostsAndCountsThem) {
  const Learning dhcp{.dhcp = true, .ipv6 = false, .vlan = false};
  const Learning ipv6{.dhcp = false, .ipv6 = true, .vlan = false};
  const Learning vlan{.dhcp = false, .ipv6 = false, .vlan = true};
  const Learning all{.dhcp = true, .ipv6 = true, .vlan = true};
  const auto arp = bytes_of(kArpRequest, 60);
  struct Post {
    std::uint32_t message;
    tentry record;
  };
  // The cases show the following. The VLAN comes from the tag's low 12 bits, so priority 6 still
  // gives 5, and a priority tag reads as untagged. VLAN 4095 or two tags leave ARP counted as
  // other. A tagged DHCP frame needs the vlan switch as well as dhcp. An advertisement is read
  // only with the ipv6 switch and hop limit 255.
  struct Case {
    const char* name;
    Learning learning;
    std::vector<std::uint8_t> frame;
    std::vector<Post> posts;
    FrameKind kind;
    std::vector<std::string> log;
  } cases[] = {
      {"ARP in VLAN 5",
       vlan,
       tagged(arp, "81 00 00 05"),
       {{WM_ARP_EVENT, seen_record("192.168.1.20", vlan_facts(5))}},
       FrameKind::kArp,
       {}},
      {"ARP in VLAN 5 with priority 6",
       vlan,
       tagged(arp, "81 00 c0 05"),
       {{WM_ARP_EVENT, seen_record("192.168.1.20", vlan_facts(5))}},
       FrameKind::kArp,
       {}},
      {"RARP in VLAN 5",
       vlan,
       tagged(bytes_of(with(with(kArpRequest, 12, "80 35"), 21, "03"), 60), "81 00 00 05"),
       {{WM_ARP_EVENT, seen_record("192.168.1.20", vlan_facts(5))}},
       FrameKind::kRarp,
       {}},
      {"priority-tagged ARP is untagged",
       vlan,
       tagged(arp, "81 00 a0 00"),
       {{WM_ARP_EVENT, seen_record("192.168.1.20", {})}},
       FrameKind::kArp,
       {}},
      {"untagged ARP with tags read",
       all,
       arp,
       {{WM_ARP_EVENT, seen_record("192.168.1.20", {})}},
       FrameKind::kArp,
       {}},
      {"bad hardware type in VLAN 5 names the Ethernet source",
       vlan,
       tagged(bytes_of(with(with(kArpRequest, 6, "00 a0 c9 14 c8 29"), 14, "00 06"), 60),
              "81 00 00 05"),
       {},
       FrameKind::kArp,
       {"bad hardware_type from 00A0C9-14C829"}},
      {"ARP in VLAN 4095", all, tagged(arp, "81 00 0f ff"), {}, FrameKind::kOther, {}},
      {"ARP in two tags", all, tagged(arp, "88 a8 00 64 81 00 00 05"), {}, FrameKind::kOther, {}},
      {"DHCP",
       dhcp,
       kDhcpDiscover,
       {{WM_DHCP_EVENT, seen_record("", dhcp_facts(0))}},
       FrameKind::kDhcp,
       {}},
      {"DHCP in VLAN 7, tags not read",
       dhcp,
       tagged(kDhcpDiscover, "81 00 00 07"),
       {},
       FrameKind::kOther,
       {}},
      {"DHCP in VLAN 7",
       all,
       tagged(kDhcpDiscover, "81 00 00 07"),
       {{WM_DHCP_EVENT, seen_record("", dhcp_facts(7))}},
       FrameKind::kDhcp,
       {}},
      {"DHCP with only IPv6 on", ipv6, kDhcpDiscover, {}, FrameKind::kOther, {}},
      {"DHCP with only tags on", vlan, kDhcpDiscover, {}, FrameKind::kOther, {}},
      {"neighbour advertisement",
       ipv6,
       kNeighbourAdvertisement,
       {{WM_NDP_EVENT, seen_record("", ndp_facts(0))}},
       FrameKind::kNdp,
       {}},
      {"neighbour advertisement in VLAN 10",
       all,
       tagged(kNeighbourAdvertisement, "81 00 00 0a"),
       {{WM_NDP_EVENT, seen_record("", ndp_facts(10))}},
       FrameKind::kNdp,
       {}},
      {"neighbour advertisement with only DHCP on",
       dhcp,
       kNeighbourAdvertisement,
       {},
       FrameKind::kOther,
       {}},
      {"neighbour advertisement, hop limit 254",
       all,
       with_byte(kNeighbourAdvertisement, 21, 0xfe),
       {},
       FrameKind::kOther,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window_.clear();
    log_.clear();
    // Each case sets its own Learning before its frame, so no case depends on the one before it.
    dispatcher_.set_learning(c.learning);
    // The case's counter is read before the frame and must rise by exactly one.
    const std::uint64_t before = dispatcher_.frames(c.kind);
    dispatch(c.frame);
    const auto posts = window_.posts();
    ASSERT_EQ(posts.size(), c.posts.size());
    for (std::size_t i = 0; i < posts.size(); ++i) {
      EXPECT_EQ(posts[i].message, c.posts[i].message);
      // The whole tentry is compared, Facts included, which needs an == for tentry.
      EXPECT_EQ(posts[i].record, c.posts[i].record);
    }
    EXPECT_EQ(dispatcher_.frames(c.kind), before + 1);
    EXPECT_EQ(log_, c.log);
  }
}

TEST_F(FrameDispatcherTest, ASwitchTurnedOffStopsReadingWithTheNextFrame) {
  dispatcher_.set_learning({.dhcp = true, .ipv6 = true, .vlan = true});
  dispatch(kDhcpDiscover);
  dispatch(kNeighbourAdvertisement);
  EXPECT_EQ(window_.posts().size(), 2u);
  // Only the dhcp switch goes off. The very next DHCP frame counts as other while the
  // advertisement still posts.
  dispatcher_.set_learning({.dhcp = false, .ipv6 = true, .vlan = true});
  dispatch(kDhcpDiscover);
  dispatch(kNeighbourAdvertisement);
  const auto posts = window_.posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2].message, WM_NDP_EVENT);
  EXPECT_EQ(dispatcher_.frames(FrameKind::kDhcp), 1u);
  EXPECT_EQ(dispatcher_.frames(FrameKind::kNdp), 2u);
  EXPECT_EQ(dispatcher_.frames(FrameKind::kOther), 1u);
}

TEST_F(FrameDispatcherTest, DhcpAndNdpPostingFailureIsLoggedWithItsName) {
  dispatcher_.set_learning({.dhcp = true, .ipv6 = true, .vlan = false});
  // DHCP and NDP failures log under Do_AddDHCP and Do_AddNDP, in the same name, "exception:" and
  // text form as the other operations.
  window_.failure = "queue broken";
  dispatch(kDhcpDiscover);
  dispatch(kNeighbourAdvertisement);
  EXPECT_EQ(log_, (std::vector<std::string>{"Do_AddDHCP exception:queue broken",
                                            "Do_AddNDP exception:queue broken"}));
}

// The frames a capture sees most are ones no rule reads; they must cost no allocation, with
// the switches off or on.
TEST_F(FrameDispatcherTest, AFrameMatchingNothingAllocatesNothing) {
  // UDP ports at 34 and 36: from 67 to 68.
  const auto dhcp_offer = with_byte(with_byte(kDhcpDiscover, 35, 0x43), 37, 0x44);
  // Type 128 is an ICMPv6 echo request, not an advertisement.
  const auto echo = with_byte(kNeighbourAdvertisement, 54, 0x80);  // ICMPv6 type 128
  // No rule reads these frames: plain IPv4 UDP, a bare IPv6 header, a server's DHCP reply, an echo
  // request, those last two again in VLAN 7, ARP in two tags, and ARP from a group sender. The
  // last is still counted as ARP, so counting must not allocate either.
  const std::vector<std::uint8_t> frames[] = {
      bytes_of(kBroadcastFromStation + " 08 00 45 00 00 4e 00 00 00 00 80 11", 92),
      bytes_of(kBroadcastFromStation + " 86 dd 60", 86),
      dhcp_offer,
      echo,
      tagged(dhcp_offer, "81 00 00 07"),
      tagged(echo, "81 00 00 07"),
      tagged(bytes_of(kArpRequest, 60), "88 a8 00 64 81 00 00 05"),
      bytes_of(with(kArpRequest, 22, "01 11 22 33 44 55"), 60),
  };
  for (const Learning learning : {Learning{}, Learning{.dhcp = true, .ipv6 = true, .vlan = true}}) {
    dispatcher_.set_learning(learning);
    for (const auto& frame : frames) {
      // Allocations are counted per thread, so only this dispatch is measured.
      const std::uint64_t before = allocations_on_this_thread();
      dispatch(frame);
      EXPECT_EQ(allocations_on_this_thread(), before);
    }
  }
  EXPECT_TRUE(window_.posts().empty());
  EXPECT_TRUE(log_.empty());
  // The counting sees allocations at all: a posted frame allocates its record.
  const std::uint64_t before = allocations_on_this_thread();
  // The loop left every switch on, so this DISCOVER is read and posted.
  dispatch(kDhcpDiscover);
  EXPECT_GT(allocations_on_this_thread(), before);
}

TEST(TextFormsTest, WritesMacAndIpText) {
  const std::uint8_t mac[] = {0x00, 0xA0, 0xC9, 0x14, 0xC8, 0x29};
  const std::uint8_t high[] = {0xff, 0xfe, 0x0a, 0x0b, 0x0c, 0x0d};
  const std::uint8_t ip[] = {192, 168, 1, 10};
  const std::uint8_t zero[] = {0, 0, 0, 0};
  // A MAC is written as six bytes in uppercase hex with a hyphen after the third. An IPv4 address
  // is written in dotted decimal with zeros kept.
  EXPECT_EQ(MacToText(mac), "00A0C9-14C829");
  EXPECT_EQ(MacToText(high), "FFFE0A-0B0C0D");
  EXPECT_EQ(IpToText(ip), "192.168.1.10");
  EXPECT_EQ(IpToText(zero), "0.0.0.0");
}

}  // namespace
}  // namespace hw::frames
