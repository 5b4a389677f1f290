#pragma once

#include <cstdint>
#include <string>

namespace hw::frames {

// Six address bytes as twelve upper-case hex digits with one "-" after the third byte:
// 00-A0-C9-14-C8-29 on the wire gives "00A0C9-14C829". The first six characters are the
// vendor prefix.
std::string MacToText(const std::uint8_t* mac);

// Four address bytes in wire order as dotted decimal without leading zeros.
std::string IpToText(const std::uint8_t* ip);

}  // namespace hw::frames
