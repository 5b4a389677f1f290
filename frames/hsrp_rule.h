#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace hw::frames {

// A frame rule reads a few fixed offsets of an Ethernet frame (big-endian fields), never a byte
// at or past the frame's end, allocates nothing and keeps no state; a frame too short for what
// the rule reads does not match it. Results point into the frame.

// An HSRP advertisement (op code 3) in the Active state (3): IPv4, UDP 1985 to 1985, read as
// if the IPv4 header were exactly 20 bytes long.
struct HsrpNotice {
  const std::uint8_t* source_ip;   // offset 26
  const std::uint8_t* source_mac;  // offset 6
};
std::optional<HsrpNotice> match_hsrp(std::span<const std::uint8_t> frame);

}  // namespace hw::frames
