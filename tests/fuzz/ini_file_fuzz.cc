// Feeds random text to the INI reader and reads back what it holds. The input is the section
// name on its first line, the key name on its second, and the INI text after them. Besides
// what the address and undefined-behaviour sanitizers catch, a broken promise of the reader
// aborts: a missing key gives the default, names match in any letter case, a value is one
// line of at most kMaxValueChars, and a number read back from its own text is the same number.

#include <cctype>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ini_file.h"

namespace {

using hw::platform::IniFile;
using hw::platform::text_to_bool;
using hw::platform::text_to_int;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "ini_file_fuzz: %s\n", what);
  std::abort();
}

std::string_view take_line(std::string_view& text) {
  const auto end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  return line;
}

std::string with_case(std::string_view text, bool upper) {
  std::string changed(text);
  for (char& c : changed) {
    const auto byte = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(byte) : std::tolower(byte));
  }
  return changed;
}

// The number rules on a value: the number writes back as decimal and as both hexadecimal
// forms and reads as itself, and a decimal reads as true exactly when it is not zero.
void check_number_rules(const std::string& value) {
  require(text_to_bool(value) == text_to_bool(with_case(value, true)),
          "text_to_bool depends on letter case");
  const std::optional<std::int32_t> number = text_to_int(value);
  if (!number) return;
  const auto pattern = static_cast<std::uint32_t>(*number);
  char hex[16];
  std::snprintf(hex, sizeof hex, "$%X", pattern);
  require(text_to_int(hex) == number, "text_to_int of its own \"$\" form differs");
  std::snprintf(hex, sizeof hex, "0x%08x", pattern);
  require(text_to_int(hex) == number, "text_to_int of its own \"0x\" form differs");
  require(text_to_int(std::to_string(*number)) == number, "text_to_int of its decimal differs");
  if (value.find_first_of("$xX") == std::string::npos) {
    require(text_to_bool(value) == (*number != 0), "a decimal does not read as its Boolean");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Letter case and number reading follow the C locale, whatever the caller's environment.
  std::setlocale(LC_ALL, "C");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view section = take_line(text);
  const std::string_view key = take_line(text);
  const IniFile ini = IniFile::parse(text);

  // Two defaults that no value can hold (a value is one line) tell a missing key apart.
  const std::string first = ini.read_string(section, key, "\n1");
  const std::string second = ini.read_string(section, key, "\n2");
  const bool found = first == second;
  require(found || (first == "\n1" && second == "\n2"), "a missing key does not give the default");
  require(ini.read_string(with_case(section, true), with_case(key, false), "\n1") == first,
          "names match only in one letter case");

  const std::int32_t low = ini.read_integer(section, key, -7);
  const std::int32_t high = ini.read_integer(section, key, 7);
  require(low == high || (low == -7 && high == 7), "read_integer mixes a value and the default");
  if (!found) return 0;

  require(first.size() <= IniFile::kMaxValueChars, "a value longer than kMaxValueChars");
  require(first.find('\n') == std::string::npos, "a value spans lines");
  check_number_rules(first);
  return 0;
}
