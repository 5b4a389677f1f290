#include "frames/arp_rule.h"

#include "frames/frame_fields.h"

namespace hw::frames {

ArpOutcome match_arp(std::span<const std::uint8_t> frame) {
  // Hardware type at 14, lengths at 18 and 19, sender MAC at 22 and sender IP at 28.
  using Kind = ArpOutcome::Kind;
  if (frame.size() < 42) return {};
  const std::uint16_t ether_type = be16(frame, kEtherType);
  if (ether_type != 0x0806 && ether_type != 0x8035) return {};
  if (be16(frame, 14) != 1) return {Kind::kBadHardwareType, &frame[kSourceMac]};
  if (frame[18] != 6) return {Kind::kBadHardwareSize, &frame[kSourceMac]};
  if (frame[19] != 4) return {};
  // Vendor prefix 00-00-00 is no real station.
  if (frame[22] == 0 && frame[23] == 0 && frame[24] == 0) return {};
  // A group address (multicast or broadcast) is never a station's own.
  if ((frame[22] & 0x01) != 0) return {};
  return {Kind::kSighting, &frame[22], &frame[28]};
}

}  // namespace hw::frames
