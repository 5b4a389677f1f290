/*
 * Turns address bytes in wire order into the texts the host table and history show, and reads IPv6
 * text back into bytes; Ipv6ToText writes a mapped address's last four bytes through IpToText.
 */
#include "frames/text_forms.h"

#include <arpa/inet.h>

#include <cstdio>

namespace hw::frames {

std::string MacToText(const std::uint8_t* mac) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Thirteen characters prefilled with dashes, so that skipping one position leaves the separator
  // in place.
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

std::string Ipv6ToText(const std::uint8_t* address) {
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
  }
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xFFFF;
  const int hex_groups = mapped ? 6 : 8;
  int best_start = -1;
  // Starting at 1 with a strict comparison means only runs of two or more are compressed, and the
  // first of equal runs wins.
  int best_length = 1;  // a lone zero group is written as "0"
  for (int i = 0; i < hex_groups;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < hex_groups && groups[end] == 0) ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }
  std::string text;
  text.reserve(45);
  char piece[8];
  for (int i = 0; i < hex_groups; ++i) {
    if (i == best_start) {
      text += "::";
      // Jumps over the run: for 2001:db8:0:0:0:0:0:1 the run is groups 2 to 6, giving
      // "2001:db8::1".
      i += best_length - 1;
      continue;
    }
    // No colon at the start or right after "::".
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(piece, sizeof piece, "%x", static_cast<unsigned>(groups[i]));
    text += piece;
  }
  if (mapped) {
    if (text.back() != ':') text += ':';
    text += IpToText(address + 12);
  }
  return text;
}

std::optional<std::array<std::uint8_t, 16>> Ipv6FromText(const std::string& text) {
  std::array<std::uint8_t, 16> address{};
  // Any result but 1, such as 0 for unreadable text, gives no address.
  if (::inet_pton(AF_INET6, text.c_str(), address.data()) != 1) return std::nullopt;
  return address;
}

}  // namespace hw::frames
