#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "frames/ether_payload.h"

namespace hw::frames {

// A frame rule reads a few fixed offsets of an Ethernet frame (big-endian fields), never a byte
// at or past the frame's end, allocates nothing and keeps no state; a frame too short for what
// the rule reads does not match it. Results point into the frame.

// Up to 63 characters held in place: a name the rule rewrites (a DNS name's labels joined with
// dots) cannot point into the frame, and the rule allocates nothing.
struct ShortText {
  static constexpr std::size_t kCapacity = 63;
  std::array<char, kCapacity> chars{};
  std::size_t size = 0;

  std::string_view view() const { return {chars.data(), size}; }
  bool empty() const { return size == 0; }
};

// What a DHCP client says of itself in a DISCOVER, REQUEST or INFORM (message type, option 53):
// IPv4 (any header length, not a fragment, the whole datagram in the frame), UDP from port 68
// to 67, a BOOTP request for a 6-byte Ethernet address with the magic cookie. The station is
// the client hardware address, which must be a station's own (unicast, not prefix 00-00-00).
//
// The host name is option 12 when usable, else the name of the client FQDN (option 81: flags,
// two result codes, then the name, in DNS wire form when flag 0x04 is set, else ASCII); the
// vendor class is option 60 when usable. Usable: once trailing NUL bytes are dropped, 1 to 63
// bytes, every one printable ASCII (0x20 to 0x7E); a wire-form name must be well formed (no
// compression, no "." inside a label) and 63 characters at most as dotted text. An option that
// is not usable, or appears more than once (a value split over repeats is not joined), is
// dropped whole: never trimmed or escaped.
//
// nullopt when neither a name nor a class is usable, and for a message whose options area is
// malformed (an option's length byte or data running past the UDP data): nothing of it is
// trusted. Options overloaded into the sname and file fields (option 52) are not read.
struct DhcpNotice {
  const std::uint8_t* mac = nullptr;  // the client hardware address
  ShortText host_name;
  ShortText vendor_class;
};
// Whether text may be a DHCP name or class as kept: 1 to ShortText::kCapacity bytes, every one
// printable ASCII.
bool is_short_text(std::string_view text);

std::optional<DhcpNotice> match_dhcp(std::span<const std::uint8_t> frame,
                                     const EtherPayload& payload);

}  // namespace hw::frames
