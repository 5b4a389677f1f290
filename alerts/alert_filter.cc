#include "alerts/alert_filter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <utility>

namespace hw::alerts {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_separator(char c) { return c == ':' || c == '-' || c == '.'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The items of a comma-separated list, blanks around each dropped; none for a blank text.
std::vector<std::string_view> list_items(std::string_view text) {
  std::vector<std::string_view> items;
  if (trim(text).empty()) return items;
  while (true) {
    const std::size_t comma = text.find(',');
    items.push_back(trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

// Dotted decimal as inet_pton reads it: four numbers, no leading zeros, nothing else.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  const std::string copy(text);
  in_addr address{};
  if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

// An IPv4 address ("192.0.2.7", a /32) or a CIDR block ("192.0.2.0/24"); host bits of a
// block's address are dropped, as the web server's access list does.
std::optional<IgnoreList::Block> parse_block(std::string_view item) {
  const std::size_t slash = item.find('/');
  unsigned prefix = 32;
  if (slash != std::string_view::npos) {
    const std::string_view bits = item.substr(slash + 1);
    const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (bits.empty() || error != std::errc() || end != bits.data() + bits.size() || prefix > 32) {
      return std::nullopt;
    }
  }
  const std::optional<std::uint32_t> address = parse_ipv4(item.substr(0, slash));
  if (!address) return std::nullopt;
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return IgnoreList::Block{.address = *address & mask, .mask = mask};
}

}  // namespace

std::optional<MacPrefix> parse_mac_prefix(std::string_view text) {
  MacPrefix prefix;
  std::size_t digits = 0;  // of the byte being read
  int value = 0;
  char separator = 0;  // the one kind an item uses
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_separator(c)) {
      // Only between two whole bytes: "52:5:400" is a typing error, not a prefix. Dots group
      // two bytes, so that "10.20.30" (a network written short) is refused, not a prefix.
      if (digits != 0 || prefix.length == 0 || i + 1 == text.size()) return std::nullopt;
      if (is_separator(text[i + 1]) || (separator != 0 && c != separator)) return std::nullopt;
      if (c == '.' && prefix.length % 2 != 0) return std::nullopt;
      separator = c;
      continue;
    }
    const int digit = hex_value(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + digit;
    if (++digits < 2) continue;
    if (prefix.length == prefix.bytes.size()) return std::nullopt;
    prefix.bytes[prefix.length++] = static_cast<std::uint8_t>(value);
    digits = 0;
    value = 0;
  }
  if (digits != 0 || prefix.length == 0) return std::nullopt;
  return prefix;
}

bool starts_with(const MacPrefix& mac, const MacPrefix& prefix) {
  return prefix.length <= mac.length &&
         std::equal(prefix.bytes.begin(), prefix.bytes.begin() + prefix.length, mac.bytes.begin());
}

bool is_locally_administered(const MacPrefix& mac) {
  return mac.length > 0 && (mac.bytes[0] & 0x03) == 0x02;
}

std::vector<MacPrefix> parse_prefix_list(std::string_view text) {
  std::vector<MacPrefix> prefixes;
  for (const std::string_view item : list_items(text)) {
    const std::optional<MacPrefix> prefix = parse_mac_prefix(item);
    if (!prefix) {
      throw std::invalid_argument("not an Ethernet address prefix of 1 to 6 bytes: '" +
                                  std::string(item) + "'");
    }
    prefixes.push_back(*prefix);
  }
  return prefixes;
}

IgnoreList parse_ignore_list(std::string_view text) {
  IgnoreList list;
  for (const std::string_view item : list_items(text)) {
    // Dotted decimal has four numbers, an Ethernet address with dots groups of four digits:
    // no item is both.
    if (const auto block = parse_block(item)) {
      list.blocks.push_back(*block);
    } else if (const auto mac = parse_mac_prefix(item);
               mac && (mac->length == 3 || mac->length == 6)) {
      list.macs.push_back(*mac);
    } else {
      throw std::invalid_argument(
          "not an Ethernet address, vendor prefix, IPv4 address or CIDR block: '" +
          std::string(item) + "'");
    }
  }
  return list;
}

AlertFilter::AlertFilter(bool quiet_randomized, std::vector<MacPrefix> randomized_except,
                         IgnoreList ignore)
    : quiet_randomized_(quiet_randomized),
      randomized_except_(std::move(randomized_except)),
      ignore_(std::move(ignore)) {}

bool AlertFilter::is_randomized(const MacPrefix& mac) const {
  if (mac.length != 6 || !is_locally_administered(mac)) return false;
  return std::none_of(randomized_except_.begin(), randomized_except_.end(),
                      [&](const MacPrefix& except) { return starts_with(mac, except); });
}

bool AlertFilter::is_randomized(std::string_view mac) const {
  const std::optional<MacPrefix> parsed = parse_mac_prefix(mac);
  return parsed && is_randomized(*parsed);
}

bool AlertFilter::quiet(std::string_view mac, std::string_view ip) const {
  // Most configurations quiet nothing: a storm of new stations costs no parsing then.
  if (!quiet_randomized_ && ignore_.empty()) return false;
  const std::optional<MacPrefix> parsed = parse_mac_prefix(mac);
  if (parsed && parsed->length == 6) {
    if (quiet_randomized_ && is_randomized(*parsed)) return true;
    for (const MacPrefix& item : ignore_.macs) {
      if (starts_with(*parsed, item)) return true;
    }
  }
  if (ignore_.blocks.empty()) return false;
  const std::optional<std::uint32_t> address = parse_ipv4(ip);
  return address &&
         std::any_of(ignore_.blocks.begin(), ignore_.blocks.end(),
                     [&](const IgnoreList::Block& b) { return (*address & b.mask) == b.address; });
}

}  // namespace hw::alerts
