#include "frames/ndp_rule.h"

#include <algorithm>

#include "frames/frame_fields.h"

namespace hw::frames {
namespace {

constexpr std::uint8_t kRouterAdvertisement = 134;
constexpr std::uint8_t kSolicitation = 135;
constexpr std::uint8_t kAdvertisement = 136;
constexpr std::uint8_t kSourceLinkLayer = 1;
constexpr std::uint8_t kTargetLinkLayer = 2;

bool unspecified(const std::uint8_t* address) {
  return std::all_of(address, address + 16, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<NdpNotice> match_ndp(std::span<const std::uint8_t> frame,
                                   const EtherPayload& payload) {
  using Kind = NdpNotice::Kind;
  if (payload.ether_type != 0x86DD) return std::nullopt;
  // IPv6 from ip: version at 0, payload length at 4, next header at 6, hop limit at 7, source
  // at 8, destination at 24; ICMPv6 from 40: type, code, checksum, then the message body.
  const std::size_t ip = payload.offset;
  const std::size_t icmp = ip + 40;
  if (frame.size() < icmp + 4) return std::nullopt;
  if (frame[ip] >> 4 != 6 || frame[ip + 6] != 58 || frame[ip + 7] != 255) return std::nullopt;
  const std::size_t end = icmp + be16(frame, ip + 4);
  if (end > frame.size() || end < icmp + 4) return std::nullopt;
  if (frame[icmp + 1] != 0) return std::nullopt;

  const std::uint8_t* source = &frame[ip + 8];
  NdpNotice notice;
  std::size_t options = 0;  // where the options start, after the fixed body
  std::uint8_t wanted = kSourceLinkLayer;
  switch (frame[icmp]) {
    case kSolicitation:
      // Reserved 4 bytes, then the target address.
      options = icmp + 24;
      if (end < options) return std::nullopt;
      if (unspecified(source)) {
        notice.kind = Kind::kDuplicateProbe;
        notice.address = &frame[icmp + 8];
      } else {
        notice.kind = Kind::kSolicitation;
        notice.address = source;
      }
      break;
    case kAdvertisement:
      // Flags (router 0x80, solicited 0x40, override 0x20) and 3 reserved bytes, then the target.
      options = icmp + 24;
      if (end < options) return std::nullopt;
      notice.kind = Kind::kAdvertisement;
      notice.address = &frame[icmp + 8];
      notice.router = (frame[icmp + 4] & 0x80) != 0;
      wanted = kTargetLinkLayer;
      break;
    case kRouterAdvertisement:
      // Hop limit, flags, router lifetime, reachable time and retransmit timer: 12 bytes.
      options = icmp + 16;
      if (end < options) return std::nullopt;
      notice.kind = Kind::kRouterAdvertisement;
      notice.address = source;
      notice.router = true;
      break;
    default:
      return std::nullopt;
  }

  // Options: type, length in units of 8 bytes (type and length included), data. On Ethernet a
  // link-layer address option is one unit: the 6 address bytes follow type and length.
  const std::uint8_t* link_layer = nullptr;
  for (std::size_t at = options; at < end;) {
    if (at + 2 > end) return std::nullopt;
    const std::size_t bytes = frame[at + 1] * std::size_t{8};
    if (bytes == 0 || at + bytes > end) return std::nullopt;
    if (frame[at] == wanted && bytes == 8 && link_layer == nullptr) link_layer = &frame[at + 2];
    at += bytes;
  }
  notice.mac = link_layer != nullptr && notice.kind != Kind::kDuplicateProbe ? link_layer
                                                                             : &frame[kSourceMac];

  if (unspecified(notice.address) || notice.address[0] == 0xFF) return std::nullopt;
  if (!is_station_mac(notice.mac)) return std::nullopt;
  return notice;
}

}  // namespace hw::frames
