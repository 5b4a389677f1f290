#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hw::platform {

// An INI file read with the private-profile rules: section and key names match in any letter
// case, blanks around names and values are dropped, one pair of enclosing quotes (" or ') is
// dropped from a value, at most kMaxValueChars characters of a value are returned, the first
// occurrence of a section or key wins, and a missing key gives the caller's default.
// Lines starting with ';' or '#' are comments. Immutable after construction; any thread.
class IniFile {
 public:
  static constexpr std::size_t kMaxValueChars = 2047;

  // Parses INI text. Never fails: lines that are neither a section header nor key=value are
  // skipped.
  static IniFile parse(std::string_view text);

  std::string read_string(std::string_view section, std::string_view key,
                          std::string_view default_value) const;

  // The INI integer read: a decimal, or hexadecimal with a leading "0x", "0X" or "$"; any other
  // text, an empty value or a missing key gives default_value.
  std::int32_t read_integer(std::string_view section, std::string_view key,
                            std::int32_t default_value) const;

 private:
  struct Entry {
    std::string section;
    std::string key;
    std::string value;
  };
  std::vector<Entry> entries_;
};

// The text-to-Boolean rule: a text that reads as a number is true unless it is zero; otherwise
// "True" or "False" in any letter case. Anything else, the empty text included, gives nullopt.
std::optional<bool> text_to_bool(std::string_view text);

// The text-to-integer rule: an optional sign, then decimal digits, or hexadecimal digits after
// "0x", "0X" or "$" (up to 32 bits, read as two's complement, so "$FFFFFFFF" is -1). The whole
// text must be the number; nullopt otherwise, and for a decimal outside the 32-bit range.
std::optional<std::int32_t> text_to_int(std::string_view text);

}  // namespace hw::platform
