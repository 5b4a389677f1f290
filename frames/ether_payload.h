#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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
std::optional<EtherPayload> ether_payload(std::span<const std::uint8_t> frame, bool read_tag);

}  // namespace hw::frames
