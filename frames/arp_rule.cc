#include "frames/arp_rule.h"

#include "frames/frame_fields.h"

namespace hw::frames {

ArpOutcome match_arp(std::span<const std::uint8_t> frame) {
  if (frame.size() < kEtherType + 2) return {};
  return match_arp(frame, {be16(frame, kEtherType), kEtherType + 2, 0});
}

ArpOutcome match_arp(std::span<const std::uint8_t> frame, const EtherPayload& payload) {
  // From the message's start: hardware type at 0, lengths at 4 and 5, sender MAC at 8 and
  // sender IP at 14, the target's addresses to 27.
  using Kind = ArpOutcome::Kind;
  const std::size_t at = payload.offset;
  if (frame.size() < at + 28) return {};
  if (payload.ether_type != 0x0806 && payload.ether_type != 0x8035) return {};
  if (be16(frame, at) != 1) return {Kind::kBadHardwareType, &frame[kSourceMac]};
  if (frame[at + 4] != 6) return {Kind::kBadHardwareSize, &frame[kSourceMac]};
  if (frame[at + 5] != 4) return {};
  const std::uint8_t* sender = &frame[at + 8];
  if (!is_station_mac(sender)) return {};
  return {Kind::kSighting, sender, &frame[at + 14]};
}

}  // namespace hw::frames
