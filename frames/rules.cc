#include "frames/rules.h"

#include <algorithm>
#include <array>

namespace hw::frames {
namespace {

constexpr std::size_t kSourceMac = 6;
constexpr std::size_t kEtherType = 12;

std::uint16_t be16(std::span<const std::uint8_t> frame, std::size_t at) {
  return static_cast<std::uint16_t>(frame[at] << 8 | frame[at + 1]);
}

}  // namespace

std::optional<StpNotice> match_stp(std::span<const std::uint8_t> frame) {
  // LLC DSAP/SSAP/control at 14..16, BPDU flags at 21, bridge id at 34..41, port id at 42..43.
  if (frame.size() < 44) return std::nullopt;
  if (frame[14] != 0x42 || frame[15] != 0x42 || frame[16] != 0x03) return std::nullopt;
  if ((frame[21] & 0x01) == 0) return std::nullopt;
  return StpNotice{&frame[36], be16(frame, 42)};
}

std::optional<HsrpNotice> match_hsrp(std::span<const std::uint8_t> frame) {
  // IPv4 protocol at 23, source address at 26, UDP ports at 34 and 36, HSRP op code at 43 and
  // state at 48; the message is read to offset 57.
  constexpr std::uint16_t kHsrpPort = 1985;
  if (frame.size() < 58) return std::nullopt;
  if (be16(frame, kEtherType) != 0x0800 || frame[23] != 17) return std::nullopt;
  if (be16(frame, 34) != kHsrpPort || be16(frame, 36) != kHsrpPort) return std::nullopt;
  if (frame[43] != 3 || frame[48] != 3) return std::nullopt;
  return HsrpNotice{&frame[26], &frame[kSourceMac]};
}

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

std::optional<const std::uint8_t*> match_cdp(std::span<const std::uint8_t> frame) {
  static constexpr std::array<std::uint8_t, 6> kCdpAddress = {0x01, 0x00, 0x0C, 0xCC, 0xCC, 0xCC};
  if (frame.size() < 12) return std::nullopt;
  if (!std::equal(kCdpAddress.begin(), kCdpAddress.end(), frame.begin())) return std::nullopt;
  return &frame[kSourceMac];
}

}  // namespace hw::frames
