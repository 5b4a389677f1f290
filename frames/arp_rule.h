#pragma once

#include <cstdint>
#include <span>

#include "frames/ether_payload.h"

namespace hw::frames {

// A frame rule reads a few fixed offsets of an Ethernet frame (big-endian fields), never a byte
// at or past the frame's end, allocates nothing and keeps no state; a frame too short for what
// the rule reads does not match it. Results point into the frame.

// ARP (0x0806) or RARP (0x8035), 42 bytes at least: a sighting of the sender, a warning about
// the hardware type or size (naming the frame's Ethernet source), or nothing. A sender address
// with prefix 00-00-00 or with the group bit set is no sighting.
struct ArpOutcome {
  enum class Kind { kNone, kSighting, kBadHardwareType, kBadHardwareSize };
  Kind kind = Kind::kNone;
  const std::uint8_t* mac = nullptr;  // sender MAC for a sighting, Ethernet source for a warning
  const std::uint8_t* ip = nullptr;   // sender IP, for a sighting
};
ArpOutcome match_arp(std::span<const std::uint8_t> frame);
// The same read at where payload says the ARP message starts (after one 802.1Q tag, say): the
// frame must hold 28 bytes from there.
ArpOutcome match_arp(std::span<const std::uint8_t> frame, const EtherPayload& payload);

}  // namespace hw::frames
