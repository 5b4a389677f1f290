#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace hw::alerts {

// The first 1 to 6 bytes of an Ethernet address.
struct MacPrefix {
  std::array<std::uint8_t, 6> bytes{};
  std::size_t length = 0;

  bool operator==(const MacPrefix&) const = default;
};

// Reads an Ethernet address or a prefix of one: pairs of hex digits in either case, with or
// without separators between bytes ("525400", "52:54:00", "02-42", "001122-334455",
// "0011.2233.4455", "5254.00"). An item uses one kind of separator, alone between two bytes;
// ":" and "-" may follow any byte, "." only an even number of them. nullopt for anything else,
// more than 6 bytes included.
std::optional<MacPrefix> parse_mac_prefix(std::string_view text);

// Whether prefix is the start of mac.
bool starts_with(const MacPrefix& mac, const MacPrefix& prefix);

// A locally administered unicast address (0x02 set, 0x01 clear in the first byte: the second
// hex digit is 2, 6, A or E), which is what devices that randomize their address use. A
// group address is no station's own, so it is never counted.
bool is_locally_administered(const MacPrefix& mac);

// A comma-separated list of address prefixes of 1 to 6 bytes; blanks around items are
// dropped and an empty text gives an empty list. Throws std::invalid_argument naming the
// first bad item.
std::vector<MacPrefix> parse_prefix_list(std::string_view text);

// Stations whose new-station alerts go to the log only.
struct IgnoreList {
  struct Block {
    std::uint32_t address = 0;  // host byte order
    std::uint32_t mask = 0;
  };
  std::vector<MacPrefix> macs;  // whole addresses (6 bytes) and vendor prefixes (3 bytes)
  std::vector<Block> blocks;    // IPv4 addresses (a /32) and CIDR blocks

  bool empty() const { return macs.empty() && blocks.empty(); }
};

// A comma-separated list of Ethernet addresses, vendor prefixes (3 bytes), IPv4 addresses and
// CIDR blocks, each in the forms parse_mac_prefix and dotted decimal take; blanks around items
// are dropped and an empty text gives an empty list. Throws std::invalid_argument naming the
// first bad item.
IgnoreList parse_ignore_list(std::string_view text);

// Which new stations raise an alert on the log only: those the ignore list names, and with
// quiet_randomized those of a randomized address. Immutable; any thread.
class AlertFilter {
 public:
  AlertFilter() = default;  // quiets nothing and marks every local address
  AlertFilter(bool quiet_randomized, std::vector<MacPrefix> randomized_except, IgnoreList ignore);

  // A locally administered address no except prefix names. A MAC text that cannot be read
  // counts as an ordinary one.
  bool is_randomized(std::string_view mac) const;
  // Whether a new station of this MAC text and IPv4 text is announced on the log alone. An
  // address that cannot be read matches no item.
  bool quiet(std::string_view mac, std::string_view ip) const;

 private:
  bool is_randomized(const MacPrefix& mac) const;

  bool quiet_randomized_ = false;
  std::vector<MacPrefix> randomized_except_;
  IgnoreList ignore_;
};

}  // namespace hw::alerts
