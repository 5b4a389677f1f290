/*
 * Tests match_dhcp, reached through ether_payload with tags read, on DHCP client messages that
 * frame_of builds from a Dhcp description in which each case alters one field. check() compares
 * the host name and vendor class texts, with an empty text meaning absent, and tests that the
 * notice's mac points at the client hardware address inside the frame. The cases cover which texts
 * are kept or dropped; which options areas, message types, BOOTP, UDP and IPv4 headers, client
 * addresses and tag stacks give no notice; and that every truncated datagram is refused.
 */
#include "frames/dhcp_rule.h"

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

// A DHCP client's broadcast, built field by field; each case changes one part. The lengths
// (IPv4 total, UDP) are counted from the bytes given.
struct Dhcp {
  std::string tag = "";                     // between the source address and the EtherType
  std::string version_length = "45";        // IPv4 version 4, header of 5 words
  std::string ip_options = "";              // after the 20-byte header, 4 bytes a word
  std::string fragment = "00 00";           // flags and fragment offset
  std::string ports = "00 44 00 43";        // 68 to 67
  std::string op_type_length = "01 01 06";  // BOOTREQUEST, Ethernet, 6
  std::string chaddr = "02 11 22 33 44 55";
  std::string sname = "";  // the 64-byte server name field, zero-padded
  std::string cookie = "63 82 53 63";
  std::string options = "35 01 01  0c 04 6c 61 70 31  ff";  // DISCOVER, host name "lap1"
  std::string trailer = "";                                 // Ethernet padding, in no length
};

// Parses the hex with bytes_of and, when pad_to is larger, zero-fills the piece to that size. A
// piece that is already longer is kept whole, so pad_to never truncates.
void append(std::vector<std::uint8_t>& to, const std::string& hex, std::size_t pad_to = 0) {
  const auto bytes = bytes_of(hex, pad_to);
  to.insert(to.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> frame_of(const Dhcp& d) {
  std::vector<std::uint8_t> bootp;
  // These are the first 12 BOOTP bytes: op, htype and hlen from the description, then hops 0,
  // transaction id 1, and seconds and flags 0.
  append(bootp, d.op_type_length + " 00  00 00 00 01  00 00 00 00");  // hops, xid, secs, flags
  append(bootp, "", 16);                                              // ciaddr to giaddr
  // chaddr starts 28 bytes in (12 fixed bytes plus four 4-byte addresses) and fills a 16-byte
  // field. sname follows at 44 and file at 108, which puts the magic cookie at 236.
  append(bootp, d.chaddr, 16);
  append(bootp, d.sname, 64);
  append(bootp, "", 128);  // file
  append(bootp, d.cookie + " " + d.options);
  // Both lengths are counted from the finished BOOTP bytes, so changing options or sname keeps the
  // headers consistent, and the trailer stays outside both. With the defaults the options are 10
  // bytes, the BOOTP message is 236 + 4 + 10 = 250 bytes, the UDP length is 258 and the IPv4 total
  // length is 278.
  const std::size_t udp_length = 8 + bootp.size();
  const auto ip_options = bytes_of(d.ip_options);
  const std::size_t total_length = 20 + ip_options.size() + udp_length;

  std::vector<std::uint8_t> frame;
  // The tag text goes straight between the source address and the EtherType, so a tag moves every
  // later offset by its byte count.
  append(frame, "ff ff ff ff ff ff  00 11 22 33 44 55 " + d.tag + " 08 00");
  // The header-length nibble comes from version_length alone and is not derived from ip_options. A
  // case can therefore declare a header length that disagrees with the bytes present.
  append(frame, d.version_length + " 00");
  frame.push_back(static_cast<std::uint8_t>(total_length >> 8));
  frame.push_back(static_cast<std::uint8_t>(total_length));
  append(frame, "00 00 " + d.fragment + " 40 11 00 00  00 00 00 00  ff ff ff ff");
  frame.insert(frame.end(), ip_options.begin(), ip_options.end());
  append(frame, d.ports);
  frame.push_back(static_cast<std::uint8_t>(udp_length >> 8));
  frame.push_back(static_cast<std::uint8_t>(udp_length));
  append(frame, "00 00");
  frame.insert(frame.end(), bootp.begin(), bootp.end());
  append(frame, d.trailer);
  return frame;
}

// Text as hex bytes.
std::string hex_of(const std::string& text) {
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Each byte becomes its high-nibble digit, its low-nibble digit and a blank, so "ab" gives "61
    // 62 ". The cast keeps bytes above 0x7F from indexing with a negative value.
    hex += std::string{kDigits[byte >> 4], kDigits[byte & 0x0F], ' '};
  }
  return hex;
}

// Option code with its data (hex), the length byte counted.
std::string option(int code, const std::string& data_hex) {
  const std::size_t size = bytes_of(data_hex).size();
  char head[8];
  // The head is a two-digit code and a two-digit length; for example, option(12, hex_of("lap1"))
  // gives "0c 04 6c 61 70 31 ". head holds those six characters and the terminator while both
  // numbers stay below 256.
  std::snprintf(head, sizeof head, "%02x %02zx ", code, size);
  return head + data_hex + " ";
}

// Each is option 53 with length 1, carrying message type 1 (DISCOVER) or 3 (REQUEST). The cases
// below expect no notice without exactly one message type.
const std::string kDiscover = "35 01 01 ";
const std::string kRequest = "35 01 03 ";

std::optional<DhcpNotice> read(const std::vector<std::uint8_t>& frame) {
  const auto payload = ether_payload(frame, true);
  // A frame that ether_payload rejects, such as one with two tags, gives no notice without
  // match_dhcp ever seeing it.
  if (!payload) return std::nullopt;
  return match_dhcp(frame, *payload);
}

// An empty text means that field is expected to be absent from the notice.
struct Expected {
  std::string host_name;
  std::string vendor_class;
};

struct Case {
  const char* name;
  Dhcp dhcp;
  // std::nullopt means no notice at all is expected.
  std::optional<Expected> expected;
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  const auto frame = frame_of(c.dhcp);
  const auto notice = read(frame);
  // The ASSERT stops the case before expected is dereferenced when the two disagree.
  ASSERT_EQ(notice.has_value(), c.expected.has_value());
  if (!notice) return;
  EXPECT_EQ(notice->host_name.view(), c.expected->host_name);
  EXPECT_EQ(notice->vendor_class.view(), c.expected->vendor_class);
  // The client hardware address, 28 bytes into the BOOTP message.
  const std::size_t bootp =
      14 + bytes_of(c.dhcp.tag).size() + 20 + bytes_of(c.dhcp.ip_options).size() + 8;
  // The offset uses a fixed 20-byte IPv4 header plus the option bytes, not the header-length
  // nibble. By default that is 14 + 20 + 8 = 42, so chaddr sits at 70. Comparing pointers requires
  // mac to point into the frame.
  EXPECT_EQ(notice->mac, frame.data() + bootp + 28);
}

// Only the options area of a default message is replaced, so the given options must carry their
// own message type and, where wanted, the end option.
Dhcp with_options(const std::string& options) {
  Dhcp d;
  d.options = options;
  return d;
}

TEST(DhcpRuleTest, ReadsTheNameAndClassAClientGives) {
  const std::string name63(63, 'a');
  // In wire form each label is preceded by its length byte, here 4, 7 and 3. The fully qualified
  // cases add the zero root label after it.
  const std::string wire_name = "04 " + hex_of("lap1") + "07 " + hex_of("example") + "03 " +
                                hex_of("org");  // lap1.example.org in labels
  // Option 12 is the host name, 60 the vendor class and 81 the client FQDN. Option 81 starts with
  // a flags byte, where 0x04 selects labels in wire form, and two further bytes come before the
  // name. The cases expect option 12 to win over 81 even when 81 comes first, unless option 12 is
  // unusable. They also expect trailing NULs to be dropped before a text is judged.
  const Case cases[] = {
      {"host name", Dhcp{}, Expected{"lap1", ""}},
      {"vendor class", with_options(kRequest + option(60, hex_of("MSFT 5.0")) + "ff"),
       Expected{"", "MSFT 5.0"}},
      {"name and class",
       with_options(kDiscover + option(60, hex_of("android-dhcp-13")) +
                    option(12, hex_of("Pixel-7")) + "ff"),
       Expected{"Pixel-7", "android-dhcp-13"}},
      {"INFORM", with_options("35 01 08 " + option(12, hex_of("lap1")) + "ff"),
       Expected{"lap1", ""}},
      {"63 bytes", with_options(kDiscover + option(12, hex_of(name63))), Expected{name63, ""}},
      {"blanks and punctuation are text", with_options(kDiscover + option(12, hex_of("Jo's PC~"))),
       Expected{"Jo's PC~", ""}},
      {"trailing NUL dropped", with_options(kDiscover + option(12, hex_of("lap1") + "00")),
       Expected{"lap1", ""}},
      {"two trailing NULs dropped", with_options(kDiscover + option(60, hex_of("udhcp") + "00 00")),
       Expected{"", "udhcp"}},
      {"FQDN, ASCII",
       with_options(kRequest + option(81, "00 00 00 " + hex_of("lap1.example.org")) + "ff"),
       Expected{"lap1.example.org", ""}},
      {"FQDN, wire form, fully qualified",
       with_options(kRequest + option(81, "05 00 00 " + wire_name + "00") + "ff"),
       Expected{"lap1.example.org", ""}},
      {"FQDN, wire form, partial",
       with_options(kRequest + option(81, "04 00 00 04 " + hex_of("lap1")) + "ff"),
       Expected{"lap1", ""}},
      {"host name before FQDN",
       with_options(kRequest + option(81, "00 00 00 " + hex_of("other.example.org")) +
                    option(12, hex_of("lap1")) + "ff"),
       Expected{"lap1", ""}},
      {"an unusable host name gives way to the FQDN",
       with_options(kRequest + option(12, hex_of("lap") + "07") +
                    option(81, "05 00 00 " + wire_name + "00") + "ff"),
       Expected{"lap1.example.org", ""}},
      {"pads anywhere",
       with_options("00 00 " + kDiscover + "00 " + option(12, hex_of("lap1")) + "00 ff"),
       Expected{"lap1", ""}},
      {"no end option: the UDP data ends the options", with_options(kDiscover + option(12, "61")),
       Expected{"a", ""}},
      {"an unusable class keeps the name",
       with_options(kDiscover + option(60, "") + option(12, hex_of("lap1"))), Expected{"lap1", ""}},
      {"an unusable name keeps the class",
       with_options(kDiscover + option(12, hex_of("lap\t1")) + option(60, hex_of("udhcp"))),
       Expected{"", "udhcp"}},
  };
  for (const Case& c : cases) check(c);
}

TEST(DhcpRuleTest, DropsAnUnusableTextWhole) {
  const std::string name64(64, 'a');
  const std::string labels63 = "1f " + hex_of(std::string(31, 'a')) + "1f " +
                               hex_of(std::string(31, 'b'));  // 31 + 1 + 31 characters
  const std::string labels64 = "1f " + hex_of(std::string(31, 'a')) + "20 " +
                               hex_of(std::string(32, 'b'));  // 31 + 1 + 32 characters
  // Every case except the 63-character one expects no notice, because no case here has a second,
  // usable text to report. The limit is 63 bytes, counted after trailing NULs go and, for
  // wire-form names, after the labels are joined with dots: 31 + 1 + 31 = 63 passes and 31 + 1 +
  // 32 = 64 fails.
  const Case cases[] = {
      {"64 bytes", with_options(kDiscover + option(12, hex_of(name64))), std::nullopt},
      {"64 bytes and a NUL", with_options(kDiscover + option(60, hex_of(name64) + "00")),
       std::nullopt},
      {"zero length", with_options(kDiscover + option(12, "")), std::nullopt},
      {"only NULs", with_options(kDiscover + option(12, "00 00")), std::nullopt},
      {"a NUL inside", with_options(kDiscover + option(12, "6c 00 70 31")), std::nullopt},
      {"a control byte",
       with_options(kDiscover + option(12, hex_of("lap\x1b"
                                                  "1"))),
       std::nullopt},
      {"DEL", with_options(kDiscover + option(12, "6c 61 70 7f")), std::nullopt},
      {"UTF-8", with_options(kDiscover + option(12, "6c c3 a4 70")), std::nullopt},
      {"the host name twice: not joined",
       with_options(kDiscover + option(12, hex_of("lap")) + option(12, hex_of("1"))), std::nullopt},
      {"FQDN too short for its flags", with_options(kRequest + option(81, "00 00")), std::nullopt},
      {"FQDN with no name", with_options(kRequest + option(81, "00 00 00")), std::nullopt},
      {"FQDN wire form, only the root label", with_options(kRequest + option(81, "04 00 00 00")),
       std::nullopt},
      {"FQDN wire form, a label past the end",
       with_options(kRequest + option(81, "04 00 00 05 " + hex_of("lap1"))), std::nullopt},
      {"FQDN wire form, a compression pointer",
       with_options(kRequest + option(81, "04 00 00 04 " + hex_of("lap1") + "c0 0c")),
       std::nullopt},
      {"FQDN wire form, a dot in a label",
       with_options(kRequest + option(81, "04 00 00 06 " + hex_of("lap1.x"))), std::nullopt},
      {"FQDN wire form, bytes after the root label",
       with_options(kRequest + option(81, "04 00 00 01 61 00 01 62")), std::nullopt},
      {"FQDN wire form, 63 characters dotted",
       with_options(kRequest + option(81, "04 00 00 " + labels63 + "00")),
       Expected{std::string(31, 'a') + "." + std::string(31, 'b'), ""}},
      {"FQDN wire form, 64 characters dotted",
       with_options(kRequest + option(81, "04 00 00 " + labels64 + "00")), std::nullopt},
      {"FQDN in ASCII with labels' bytes",
       with_options(kRequest + option(81, "00 00 00 04 " + hex_of("lap1"))), std::nullopt},
  };
  for (const Case& c : cases) check(c);
}

TEST(DhcpRuleTest, ReadsOnlyAWellFormedClientMessage) {
  // Builds a default message and applies change to it. The lambda is generic, so each case can
  // pass its own closure.
  auto with = [](auto change) {
    Dhcp d;
    change(d);
    return d;
  };
  // Most cases keep a usable host name, so their std::nullopt shows that the whole message was
  // refused. The options-area cases instead put the only text where it must not be read.
  const Case cases[] = {
      // The options area.
      {"a length past the options' end: the whole message unread",
       with_options(kDiscover + option(60, hex_of("udhcp")) + "0c 10 " + hex_of("lap1")),
       std::nullopt},
      {"a length byte past the end", with_options(kDiscover + option(12, hex_of("lap1")) + "3c"),
       std::nullopt},
      {"nothing after the end option is read",
       with_options(kDiscover + "ff " + option(12, hex_of("lap1"))), std::nullopt},
      {"bytes past the UDP length are not read", with([](Dhcp& d) {
         // The options stop after the message type with no end option, and the host name sits in
         // the trailer, beyond the UDP length.
         d.options = kDiscover;
         d.trailer = option(12, hex_of("lap1"));
       }),
       std::nullopt},
      {"options overloaded into sname are not read", with([](Dhcp& d) {
         // Option 52 with value 2 declares that sname carries options, and the host name placed
         // there is expected to stay unread.
         d.options = kDiscover + "34 01 02 ff";
         d.sname = option(12, hex_of("lap1")) + "ff";
       }),
       std::nullopt},
      // The message type.
      {"no message type", with_options(option(12, hex_of("lap1"))), std::nullopt},
      {"message type twice", with_options(kDiscover + kRequest + option(12, hex_of("lap1"))),
       std::nullopt},
      {"message type of two bytes", with_options("35 02 01 00 " + option(12, hex_of("lap1"))),
       std::nullopt},
      {"RELEASE", with_options("35 01 07 " + option(12, hex_of("lap1"))), std::nullopt},
      {"OFFER from the server", with([](Dhcp& d) {
         // Ports 67 to 68, op code 2 and a server message type turn every client-side field into
         // its server form, so this case shows that a complete server reply is refused.
         d.ports = "00 43 00 44";
         d.op_type_length = "02 01 06";
         d.options = "35 01 02 " + option(12, hex_of("lap1"));
       }),
       std::nullopt},
      {"ACK from the server", with([](Dhcp& d) {
         d.ports = "00 43 00 44";
         d.op_type_length = "02 01 06";
         d.options = "35 01 05 " + option(12, hex_of("lap1"));
       }),
       std::nullopt},
      // BOOTP, UDP and IPv4.
      {"BOOTREPLY op code", with([](Dhcp& d) { d.op_type_length = "02 01 06"; }), std::nullopt},
      {"hardware type 6", with([](Dhcp& d) { d.op_type_length = "01 06 06"; }), std::nullopt},
      {"hardware length 16", with([](Dhcp& d) { d.op_type_length = "01 01 10"; }), std::nullopt},
      {"no magic cookie", with([](Dhcp& d) { d.cookie = "63 82 53 64"; }), std::nullopt},
      {"port 68 to 68", with([](Dhcp& d) { d.ports = "00 44 00 44"; }), std::nullopt},
      {"relayed, 67 to 67", with([](Dhcp& d) { d.ports = "00 43 00 43"; }), std::nullopt},
      {"more fragments", with([](Dhcp& d) { d.fragment = "20 00"; }), std::nullopt},
      {"a fragment offset", with([](Dhcp& d) { d.fragment = "00 10"; }), std::nullopt},
      {"don't fragment is fine", with([](Dhcp& d) { d.fragment = "40 00"; }), Expected{"lap1", ""}},
      {"IPv4 options honoured", with([](Dhcp& d) {
         // The header is 6 words with 4 option bytes. check() adds the size of ip_options, so the
         // client address is looked for 4 bytes later.
         d.version_length = "46";
         d.ip_options = "94 04 00 00";  // router alert
       }),
       Expected{"lap1", ""}},
      {"a header of 4 words", with([](Dhcp& d) { d.version_length = "44"; }), std::nullopt},
      {"IP version 6 in an IPv4 frame", with([](Dhcp& d) { d.version_length = "65"; }),
       std::nullopt},
      // The station.
      {"group client address", with([](Dhcp& d) { d.chaddr = "03 11 22 33 44 55"; }), std::nullopt},
      {"broadcast client address", with([](Dhcp& d) { d.chaddr = "ff ff ff ff ff ff"; }),
       std::nullopt},
      {"client address 00-00-00", with([](Dhcp& d) { d.chaddr = "00 00 00 33 44 55"; }),
       std::nullopt},
      // Tags.
      {"inside one tag", with([](Dhcp& d) { d.tag = "81 00 00 07"; }), Expected{"lap1", ""}},
      {"two tags", with([](Dhcp& d) { d.tag = "88 a8 00 64 81 00 00 07"; }), std::nullopt},
  };
  for (const Case& c : cases) check(c);
}

TEST(DhcpRuleTest, DatagramCutShortIsNotRead) {
  const auto whole = frame_of(Dhcp{});
  // The untouched frame must be read, so each failure below comes from truncation alone.
  ASSERT_TRUE(read(whole).has_value());
  // Every shorter prefix: the sanitizer build sees any read past its end.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    // n starts at 0, so the empty frame is tried too, and n is streamed into the message to name
    // the failing length.
    EXPECT_FALSE(read(first(n, whole)).has_value()) << n;
  }
  // Not an IPv4 frame at all.
  auto ipv6 = whole;
  // Bytes 12 and 13 hold the EtherType. 86 DD marks IPv6, and the rest of the valid DHCP frame is
  // left as it was.
  ipv6[12] = 0x86;
  ipv6[13] = 0xdd;
  EXPECT_FALSE(read(ipv6).has_value());
}

}  // namespace
}  // namespace hw::frames
