#pragma once

#include <cstdint>
#include <span>

namespace hw::frames {

// Big-endian 16-bit field of a frame at offset at; the caller has checked the length.
inline std::uint16_t be16(std::span<const std::uint8_t> frame, std::size_t at) {
  return static_cast<std::uint16_t>(frame[at] << 8 | frame[at + 1]);
}

// Offsets of the Ethernet header every rule reads.
inline constexpr std::size_t kSourceMac = 6;
inline constexpr std::size_t kEtherType = 12;

// Whether six address bytes can be a station's own: not a group address (multicast or
// broadcast, the low bit of the first byte) and not vendor prefix 00-00-00, which no real
// station has.
inline bool is_station_mac(const std::uint8_t* mac) {
  return (mac[0] & 0x01) == 0 && !(mac[0] == 0 && mac[1] == 0 && mac[2] == 0);
}

}  // namespace hw::frames
