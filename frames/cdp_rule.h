#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace hw::frames {

// A frame rule reads a few fixed offsets of an Ethernet frame (big-endian fields), never a byte
// at or past the frame's end, allocates nothing and keeps no state; a frame too short for what
// the rule reads does not match it. Results point into the frame.

// A frame to the CDP multicast address 01-00-0C-CC-CC-CC; gives its Ethernet source.
std::optional<const std::uint8_t*> match_cdp(std::span<const std::uint8_t> frame);

}  // namespace hw::frames
