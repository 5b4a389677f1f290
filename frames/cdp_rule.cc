/*
 * Matches frames sent to the CDP multicast address and gives their Ethernet source; 12 bytes cover
 * the destination compared and the source returned.
 */
#include "frames/cdp_rule.h"

#include <algorithm>
#include <array>

#include "frames/frame_fields.h"

namespace hw::frames {

std::optional<const std::uint8_t*> match_cdp(std::span<const std::uint8_t> frame) {
  static constexpr std::array<std::uint8_t, 6> kCdpAddress = {0x01, 0x00, 0x0C, 0xCC, 0xCC, 0xCC};
  if (frame.size() < 12) return std::nullopt;
  if (!std::equal(kCdpAddress.begin(), kCdpAddress.end(), frame.begin())) return std::nullopt;
  return &frame[kSourceMac];
}

}  // namespace hw::frames
