/*
 * Reads INI text line by line into classified views, keeps the key lines of each section's first
 * occurrence as owned section, key and value strings, and answers lookups by a linear,
 * case-insensitive scan in which the first matching entry wins. lines() does all the classifying,
 * so parse() and any caller that shows the text agree on every line. The free functions turn a
 * value's text into a Boolean or a 32-bit integer, and read_integer reuses the integer rule.
 */
#include "platform/ini_file.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

namespace hw::platform {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

// Gives an empty view when s is all blanks, otherwise the span from the first to the last
// non-blank: "  a b " gives "a b".
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// Lengths must match too, since the four-iterator std::equal returns false for "ab" against "abc".
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// An empty text is no number, so "$" or "0x" alone fail; base 16 accepts either letter case.
bool all_digits(std::string_view s, int base) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [base](char c) {
    const auto u = static_cast<unsigned char>(c);
    return base == 16 ? std::isxdigit(u) != 0 : std::isdigit(u) != 0;
  });
}

// Digits, an optional fraction and an optional exponent: the forms a float reader accepts.
bool reads_as_number(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // A lone sign or point has no mantissa digits, so "." and "+" fail, while "5." and ".5" pass.
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent needs digits: "1e" and "1e+" fail, "1e-3" passes.
    if (digits() == 0) return false;
  }
  // Anything left over, such as a trailing blank or "1.2.3", makes the text no number.
  return i == s.size();
}

}  // namespace

std::vector<IniFile::Line> IniFile::lines(std::string_view text) {
  // An editor's UTF-8 mark would otherwise hide the first line's section or key.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<Line> out;
  std::string_view section;
  std::vector<std::string_view> seen_sections;
  // Only the first section of a name is read; the lines of a later one are passed over.
  bool skipping = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    Line entry;
    entry.text = text.substr(0, end);
    // A last line without '\n' is still read; a trailing '\n' adds no empty line, because the loop
    // stops on empty text.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::string_view line = trim(entry.text);

    if (line.empty()) {
      entry.kind = Line::Kind::kOther;
    } else if (line.front() == ';' || line.front() == '#') {
      entry.kind = Line::Kind::kComment;
    } else if (line.front() == '[') {
      // A header without its ']' is no header: the section goes on.
      const auto close = line.find(']');
      // A '[' line without ']' stays kOther and is never tried as key=value, so "[a=b" is neither
      // a header nor a key.
      if (close != std::string_view::npos) {
        entry.kind = Line::Kind::kSection;
        // Text after ']' is ignored: "[ Net ] x" opens section "Net".
        section = trim(line.substr(1, close - 1));
        // The repeated header's own line is marked unread as well, and the flag holds until the
        // next header.
        skipping = std::any_of(seen_sections.begin(), seen_sections.end(),
                               [&](std::string_view s) { return equal_ignoring_case(s, section); });
        if (!skipping) seen_sections.push_back(section);
      }
    } else if (const auto eq = line.find('='); eq != std::string_view::npos) {
      entry.kind = Line::Kind::kKey;
      entry.key = trim(line.substr(0, eq));
      std::string_view value = trim(line.substr(eq + 1));
      // Only matching ends are dropped: a lone quote character or a value opening with one quote
      // kind and closing with the other stays as written.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      entry.value = value;
    }
    // Lines before any header get an empty section name.
    entry.section = section;
    entry.read = !skipping;
    out.push_back(entry);
  }
  return out;
}

IniFile IniFile::parse(std::string_view text) {
  IniFile ini;
  for (const Line& line : lines(text)) {
    if (line.kind != Line::Kind::kKey || !line.read) continue;
    // Duplicate keys within one section are all stored, and read_string returns the first; the cut
    // counts bytes.
    ini.entries_.push_back({std::string(line.section), std::string(line.key),
                            std::string(line.value.substr(0, kMaxValueChars))});
  }
  return ini;
}

std::string IniFile::read_string(std::string_view section, std::string_view key,
                                 std::string_view default_value) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return equal_ignoring_case(e.section, section) && equal_ignoring_case(e.key, key);
  });
  return it == entries_.end() ? std::string(default_value) : it->value;
}

std::int32_t IniFile::read_integer(std::string_view section, std::string_view key,
                                   std::int32_t default_value) const {
  // A missing key becomes "", which text_to_int rejects like an empty value, so both give
  // default_value.
  return text_to_int(read_string(section, key, "")).value_or(default_value);
}

std::optional<bool> text_to_bool(std::string_view text) {
  // strtod only sees text that reads_as_number accepted, so "0.0" is false and "1e3" is true.
  if (reads_as_number(text)) return std::strtod(std::string(text).c_str(), nullptr) != 0.0;
  if (equal_ignoring_case(text, "true")) return true;
  if (equal_ignoring_case(text, "false")) return false;
  return std::nullopt;
}

std::optional<std::int32_t> text_to_int(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The sign comes before the prefix: "-$10" reads as -16, while "$-10" fails the digit check.
  if (text.starts_with('$')) {
    base = 16;
    text.remove_prefix(1);
  } else if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  }
  if (!all_digits(text, base)) return std::nullopt;

  std::uint64_t magnitude = 0;
  for (char c : text) {
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    // Checked after every digit, so magnitude stays below 2^32 times base and the uint64 never
    // wraps.
    if (magnitude > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  std::int64_t value;
  if (base == 16) {
    // Hexadecimal covers the whole 32-bit pattern: $FFFFFFFF is -1.
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude));
  } else {
    value = static_cast<std::int64_t>(magnitude);
    // The negative side allows one more: "-2147483648" passes, "2147483648" fails.
    if (value > std::numeric_limits<std::int32_t>::max() + std::int64_t{negative}) {
      return std::nullopt;
    }
  }
  // For hexadecimal the sign applies after the two's-complement read, so "-$FFFFFFFF" gives 1.
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace hw::platform
