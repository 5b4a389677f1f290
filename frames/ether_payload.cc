#include "frames/ether_payload.h"

#include "frames/frame_fields.h"

namespace hw::frames {
namespace {

constexpr std::uint16_t kCustomerTag = 0x8100;

// The tag protocol identifiers of 802.1Q, 802.1ad and the older pre-standard outer tag.
bool is_tag(std::uint16_t ether_type) {
  return ether_type == kCustomerTag || ether_type == 0x88A8 || ether_type == 0x9100;
}

}  // namespace

std::optional<EtherPayload> ether_payload(std::span<const std::uint8_t> frame, bool read_tag) {
  if (frame.size() < kEtherType + 2) return std::nullopt;
  const std::uint16_t ether_type = be16(frame, kEtherType);
  if (!is_tag(ether_type)) return EtherPayload{ether_type, kEtherType + 2, 0};
  // An outer service tag carries a customer tag inside: a stacked frame, left unread.
  if (!read_tag || ether_type != kCustomerTag) return std::nullopt;
  // Tag control at 14 (priority 3 bits, drop eligible 1 bit, VLAN ID 12 bits), inner type at 16.
  if (frame.size() < 18) return std::nullopt;
  const auto vlan = static_cast<std::uint16_t>(be16(frame, 14) & 0x0FFF);
  if (vlan == 0x0FFF) return std::nullopt;
  const std::uint16_t inner = be16(frame, 16);
  if (is_tag(inner)) return std::nullopt;
  return EtherPayload{inner, 18, vlan};
}

}  // namespace hw::frames
