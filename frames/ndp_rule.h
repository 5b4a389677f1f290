#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "frames/ether_payload.h"

namespace hw::frames {

// A frame rule reads a few fixed offsets of an Ethernet frame (big-endian fields), never a byte
// at or past the frame's end, allocates nothing and keeps no state; a frame too short for what
// the rule reads does not match it. Results point into the frame.

// A neighbour solicitation (135), neighbour advertisement (136) or router advertisement (134):
// IPv6 with ICMPv6 (58) as the next header (no extension headers), hop limit 255 (anything
// else was forwarded, and is discarded), the whole payload in the frame, code 0.
//
// - Solicitation from "::": a duplicate-address probe for the target address, by the
//   Ethernet source. Else the IPv6 source, by its source link-layer address option or else
//   the Ethernet source.
// - Advertisement: the target address, by its target link-layer address option or else the
//   Ethernet source; router when the R flag is set.
// - Router advertisement: the IPv6 source, by its source link-layer address option or else
//   the Ethernet source; always a router.
//
// Options are read in 8-byte units; one of length 0, or running past the payload, leaves the
// frame unread. nullopt also when the address is "::" or multicast, or the MAC is not a
// station's own (unicast, not prefix 00-00-00). The checksum is not verified.
struct NdpNotice {
  enum class Kind { kSolicitation, kDuplicateProbe, kAdvertisement, kRouterAdvertisement };
  Kind kind = Kind::kSolicitation;
  const std::uint8_t* mac = nullptr;      // 6 bytes
  const std::uint8_t* address = nullptr;  // 16 bytes, in wire order
  bool router = false;
};
std::optional<NdpNotice> match_ndp(std::span<const std::uint8_t> frame,
                                   const EtherPayload& payload);

}  // namespace hw::frames
