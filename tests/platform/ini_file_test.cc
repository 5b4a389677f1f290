/*
 * Checks the INI reader: parse builds an IniFile from text, read_string and read_integer look up a
 * key by section and fall back to a default, lines gives the per-line classification that reading
 * is based on, and text_to_bool converts text on its own. The cases pin down case-insensitive
 * names, trimming and quote removal, first-match rules, a 2047-character cap and the accepted
 * number forms.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hw::platform {
namespace {

TEST(IniFileTest, ReadsStringsWithPrivateProfileRules) {
  const IniFile ini = IniFile::parse(
      "; a comment\r\n"
      "[Options]\r\n"
      "  Syslog_Host  =  10.0.0.1  \r\n"
      "quoted=\"  keep blanks  \"\r\n"
      "single='x'\r\n"
      "half=\"open\r\n"
      "inner=a \"b\" c\r\n"
      "empty=\r\n"
      "dup=first\r\n"
      "dup=second\r\n"
      "no equals sign\r\n"
      "[options]\r\n"
      "late=in a later section with the same name\r\n"
      "syslog_host=10.0.0.2\r\n"
      "[mail]\n"
      "to=a@example.org, b@example.org\n");
  struct Case {
    const char* section;
    const char* key;
    std::string expected;
  } cases[] = {
      {"options", "syslog_host", "10.0.0.1"},
      {"OPTIONS", "SYSLOG_HOST", "10.0.0.1"},
      {"options", "quoted", "  keep blanks  "},
      {"options", "single", "x"},
      {"options", "half", "\"open"},
      {"options", "inner", "a \"b\" c"},
      {"options", "empty", ""},
      {"options", "dup", "first"},
      // A later section of the same name is not read.
      {"options", "late", "<default>"},
      {"mail", "to", "a@example.org, b@example.org"},
      {"options", "missing", "<default>"},
      {"nosection", "to", "<default>"},
  };
  // Names match in any case. A value loses its outer blanks and one pair of matching quotes, while
  // a lone or inner quote stays, and of two equal keys or sections only the first counts.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(ini.read_string(c.section, c.key, "<default>"), c.expected);
  }
}

// The walk the reader itself reads by: each line with its kind, section, key and the value's
// place in the line.
TEST(IniFileTest, WalksTheLinesAsTheReaderClassifiesThem) {
  using Kind = IniFile::Line::Kind;
  // The first line's text lacks the three leading bytes, \v and \f count as blanks around the key,
  // the last line has no newline, and [WEB] repeats [ Web ] in another case.
  const std::string text =
      "\xEF\xBB\xBF[ Web ]\r\n; note\n\vuser\f= \"bob\" \r\n[mail\nno equals\n\n[WEB]\npassword=x";
  const std::vector<IniFile::Line> lines = IniFile::lines(text);
  struct Expected {
    Kind kind;
    std::string_view text, section, key, value;
    bool read;
  } expected[] = {
      {Kind::kSection, "[ Web ]\r", "Web", "", "", true},
      {Kind::kComment, "; note", "Web", "", "", true},
      {Kind::kKey, "\vuser\f= \"bob\" \r", "Web", "user", "bob", true},
      // Without its ']' a header opens nothing: the section goes on.
      {Kind::kOther, "[mail", "Web", "", "", true},
      {Kind::kOther, "no equals", "Web", "", "", true},
      {Kind::kOther, "", "Web", "", "", true},
      {Kind::kSection, "[WEB]", "WEB", "", "", false},
      {Kind::kKey, "password=x", "WEB", "password", "x", false},
  };
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].kind, expected[i].kind);
    EXPECT_EQ(lines[i].text, expected[i].text);
    EXPECT_EQ(lines[i].section, expected[i].section);
    EXPECT_EQ(lines[i].key, expected[i].key);
    EXPECT_EQ(lines[i].value, expected[i].value);
    // read turns false from [WEB] on, which is why password is not found below.
    EXPECT_EQ(lines[i].read, expected[i].read);
  }
  // The value is a span of its own line.
  EXPECT_EQ(lines[2].value.data(), lines[2].text.data() + 9);

  const IniFile ini = IniFile::parse(text);
  EXPECT_EQ(ini.read_string("web", "user", ""), "bob");
  EXPECT_EQ(ini.read_string("web", "password", "<default>"), "<default>");
}

TEST(IniFileTest, CutsValuesAt2047Characters) {
  const std::string long_value(3000, 'v');
  // The quoted value gives 2047 'v's and no quote mark, so the quotes are taken off before the
  // cut.
  const IniFile ini = IniFile::parse("[s]\nk=" + long_value + "\nq=\"" + long_value + "\"\n");
  EXPECT_EQ(ini.read_string("s", "k", ""), std::string(2047, 'v'));
  EXPECT_EQ(ini.read_string("s", "q", ""), std::string(2047, 'v'));
}

TEST(IniFileTest, ReadsIntegersOrTheDefault) {
  struct Case {
    const char* value;
    std::int32_t expected;
  } cases[] = {
      {"9090", 9090},
      {"0x2382", 9090},
      {"0X2382", 9090},
      {"$2382", 9090},
      {"-1", -1},
      {"+7", 7},
      {"-$10", -16},
      {"$FFFFFFFF", -1},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"abc", 42},
      {"", 42},
      {"12abc", 42},
      {"1.5", 42},
      {"0x", 42},
      {"$", 42},
      {"2147483648", 42},
      {"$100000000", 42},
      {"1 2", 42},
      {"-", 42},
  };
  // Hex is kept to 32 bits, so $FFFFFFFF is -1 and -$10 is -16. $100000000, decimal past
  // 2147483647, trailing text, or a lone sign or prefix all give the default.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const IniFile ini = IniFile::parse(std::string("[web]\nport=") + c.value + "\n");
    EXPECT_EQ(ini.read_integer("web", "port", 42), c.expected);
  }
  EXPECT_EQ(IniFile::parse("").read_integer("web", "port", 9090), 9090);
}

TEST(IniFileTest, ConvertsTextToBoolean) {
  struct Case {
    const char* text;
    std::optional<bool> expected;
  } cases[] = {
      {"1", true},          {"0", false},          {"2", true},         {"-1", true},
      {"0.0", false},       {"0.5", true},         {"1e3", true},       {"00", false},
      {"true", true},       {"TRUE", true},        {"True", true},      {"false", false},
      {"FaLsE", false},     {"yes", std::nullopt}, {"", std::nullopt},  {"on", std::nullopt},
      {"1x", std::nullopt}, {"e5", std::nullopt},  {".", std::nullopt}, {"0x1", std::nullopt},
  };
  // Numeric text is true unless it is zero, so "0.0" and "00" are false and "1e3" is true. Only
  // true and false, in any case, count as words, and hex gives no answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(text_to_bool(c.text), c.expected);
  }
}

}  // namespace
}  // namespace hw::platform
