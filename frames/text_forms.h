#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace hw::frames {

// Six address bytes as twelve upper-case hex digits with one "-" after the third byte:
// 00-A0-C9-14-C8-29 on the wire gives "00A0C9-14C829". The first six characters are the
// vendor prefix.
std::string MacToText(const std::uint8_t* mac);

// Four address bytes in wire order as dotted decimal without leading zeros.
std::string IpToText(const std::uint8_t* ip);

// Sixteen address bytes in wire order in the text form of RFC 5952: lower-case hex without
// leading zeros, the longest run of two or more zero groups (the first of equal runs) as "::",
// and an IPv4-mapped address with its last 32 bits dotted ("::ffff:192.0.2.1").
std::string Ipv6ToText(const std::uint8_t* address);

// The address of an IPv6 text in any form inet_pton reads; nullopt for anything else.
std::optional<std::array<std::uint8_t, 16>> Ipv6FromText(const std::string& text);

}  // namespace hw::frames
