#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace hw::frames {

// The four frame rules. Each reads a few fixed offsets of an Ethernet frame (big-endian
// fields), never a byte at or past the frame's end, allocates nothing and keeps no state;
// a frame too short for what a rule reads does not match it. Results point into the frame.

// A spanning-tree BPDU (LLC 42 42 03) with the topology-change flag (bit 0 at offset 21).
struct StpNotice {
  const std::uint8_t* bridge_mac;  // offset 36, the bridge address without its priority
  std::uint16_t port;              // offset 42
};
std::optional<StpNotice> match_stp(std::span<const std::uint8_t> frame);

// An HSRP advertisement (op code 3) in the Active state (3): IPv4, UDP 1985 to 1985, read as
// if the IPv4 header were exactly 20 bytes long.
struct HsrpNotice {
  const std::uint8_t* source_ip;   // offset 26
  const std::uint8_t* source_mac;  // offset 6
};
std::optional<HsrpNotice> match_hsrp(std::span<const std::uint8_t> frame);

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

// A frame to the CDP multicast address 01-00-0C-CC-CC-CC; gives its Ethernet source.
std::optional<const std::uint8_t*> match_cdp(std::span<const std::uint8_t> frame);

}  // namespace hw::frames
