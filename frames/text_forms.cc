#include "frames/text_forms.h"

namespace hw::frames {

std::string MacToText(const std::uint8_t* mac) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text(13, '-');
  std::size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    if (i == 3) ++at;  // the dash between vendor prefix and station part
    text[at++] = kHex[mac[i] >> 4];
    text[at++] = kHex[mac[i] & 0x0F];
  }
  return text;
}

std::string IpToText(const std::uint8_t* ip) {
  std::string text;
  text.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i != 0) text += '.';
    text += std::to_string(ip[i]);
  }
  return text;
}

}  // namespace hw::frames
