#include "frames/stp_rule.h"

#include "frames/frame_fields.h"

namespace hw::frames {

std::optional<StpNotice> match_stp(std::span<const std::uint8_t> frame) {
  // LLC DSAP/SSAP/control at 14..16, BPDU flags at 21, bridge id at 34..41, port id at 42..43.
  if (frame.size() < 44) return std::nullopt;
  if (frame[14] != 0x42 || frame[15] != 0x42 || frame[16] != 0x03) return std::nullopt;
  if ((frame[21] & 0x01) == 0) return std::nullopt;
  return StpNotice{&frame[36], be16(frame, 42)};
}

}  // namespace hw::frames
