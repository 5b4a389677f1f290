#include "frames/hsrp_rule.h"

#include "frames/frame_fields.h"

namespace hw::frames {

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

}  // namespace hw::frames
