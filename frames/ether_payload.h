#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "frames/frame_fields.h"

namespace hw::frames {

// Where an Ethernet frame's network-layer header starts and what it is. Untagged: the
// EtherType at 12, the header at 14. With read_tag, one 802.1Q tag (TPID 0x8100) is read: its
// VLAN ID, the inner EtherType at 16 and the header at 18; VLAN ID 0 (priority only) reads as
// untagged. nullopt for a frame the rules do not read: shorter than its header, tagged when
// tags are not read, with VLAN ID 4095 (reserved), or with two tags (an outer 0x88A8 or 0x9100,
// or a 0x8100 tag around another tag). Reads no byte at or past the frame's end.
struct EtherPayload {
  std::uint16_t ether_type = 0;
  std::size_t offset = 14;
  std::uint16_t vlan = 0;
};
// Inline: every frame goes through it, nearly always untagged.
inline std::optional<EtherPayload> ether_payload(std::span<const std::uint8_t> frame,
                                                 bool read_tag) {
  // The tag protocol identifiers of 802.1Q, 802.1ad and the older pre-standard outer tag.
  constexpr auto is_tag = [](std::uint16_t type) {
    return type == 0x8100 || type == 0x88A8 || type == 0x9100;
  };
  if (frame.size() < kEtherType + 2) return std::nullopt;
  const std::uint16_t ether_type = be16(frame, kEtherType);
  if (!is_tag(ether_type)) return EtherPayload{ether_type, kEtherType + 2, 0};
  // An outer service tag carries a customer tag inside: a stacked frame, left unread.
  if (!read_tag || ether_type != 0x8100) return std::nullopt;
  // Tag control at 14 (priority 3 bits, drop eligible 1 bit, VLAN ID 12 bits), inner type at 16.
  if (frame.size() < 18) return std::nullopt;
  const auto vlan = static_cast<std::uint16_t>(be16(frame, 14) & 0x0FFF);
  if (vlan == 0x0FFF) return std::nullopt;
  const std::uint16_t inner = be16(frame, 16);
  if (is_tag(inner)) return std::nullopt;
  return EtherPayload{inner, 18, vlan};
}

}  // namespace hw::frames
