#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace hw::frames {

// A frame rule reads a few fixed offsets of an Ethernet frame (big-endian fields), never a byte
// at or past the frame's end, allocates nothing and keeps no state; a frame too short for what
// the rule reads does not match it. Results point into the frame.

// A spanning-tree BPDU (LLC 42 42 03) with the topology-change flag (bit 0 at offset 21).
struct StpNotice {
  const std::uint8_t* bridge_mac;  // offset 36, the bridge address without its priority
  std::uint16_t port;              // offset 42
};
std::optional<StpNotice> match_stp(std::span<const std::uint8_t> frame);

}  // namespace hw::frames
