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
// Lines starting with ';' or '#' are comments; a UTF-8 byte-order mark before the first line
// is dropped. Immutable after construction; any thread.
class IniFile {
 public:
  static constexpr std::size_t kMaxValueChars = 2047;

  // One line of INI text as the reader classifies it. The views point into the text given to
  // lines().
  struct Line {
    enum class Kind { kOther, kComment, kSection, kKey };
    Kind kind = Kind::kOther;
    // The whole line, without its '\n' (a '\r' before it stays).
    std::string_view text;
    // The section the line belongs to; for a section header, the one it opens.
    std::string_view section;
    // kKey only: the key, and the value as read, before the kMaxValueChars cut.
    std::string_view key;
    std::string_view value;
    // False for the lines of a repeated section, which the reader passes over.
    bool read = true;
  };

  // The lines of INI text in order, by the same rules parse() reads them with; anything that
  // shows or hides parts of a configuration walks these so it can never differ from the reader.
  static std::vector<Line> lines(std::string_view text);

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
