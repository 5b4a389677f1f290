/*
 * Checks time_text, which writes a time point as the current locale's short date and long time,
 * and parse_time_text, which reads that text back. The fixture switches to UTC and the C locale
 * before each test so the output is fixed. The locale is process-wide state: a test that switches
 * to a built en_US locale must restore it.
 */
#include "platform/time_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "tests/fakes/built_locale.h"
#include "tests/fakes/fixed_local_time.h"

namespace hw::platform {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// The C locale writes "%m/%d/%y" and "%H:%M:%S"; UTC keeps local time fixed.
class TimeTextTest : public ::testing::Test {
 protected:
  void SetUp() override { fakes::use_utc_and_c_locale(); }
  // Midnight UTC on 16 December 2026; every case adds to it or subtracts from it.
  static constexpr sys_days kDay{std::chrono::year{2026} / 12 / 16};
};

TEST_F(TimeTextTest, WritesShortDateAndLongTime) {
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point when;
    const char* expected;
  } cases[] = {
      {"afternoon", kDay + 13h + 5min + 9s, "12/16/26 13:05:09"},
      {"milliseconds are not written", kDay + 7h + 250ms, "12/16/26 07:00:00"},
      {"exact midnight writes the date alone", kDay, "12/16/26"},
      {"a millisecond past midnight keeps the time", kDay + 1ms, "12/16/26 00:00:00"},
      {"a second before midnight", kDay - 1s, "12/15/26 23:59:59"},
  };
  // Fractions are dropped, not rounded: 07:00:00.250 writes 07:00:00. Only the exact instant of
  // midnight writes the date alone; kDay + 1ms writes the full time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(time_text(c.when), c.expected);
  }
}

TEST_F(TimeTextTest, SameSecondInAnotherLocaleIsWrittenInThatLocale) {
  const auto when = kDay + 13h + 5min + 9s;
  EXPECT_EQ(time_text(when), "12/16/26 13:05:09");
  std::string why;
  // Skips rather than fails where the locale cannot be built; why holds the reason.
  if (!fakes::use_built_locale("en_US", &why)) GTEST_SKIP() << why;
  EXPECT_EQ(time_text(when), "12/16/2026 01:05:09 PM");
  // After the C locale is restored the short form comes back, so the locale is read at each call
  // and not kept.
  fakes::use_utc_and_c_locale();
  EXPECT_EQ(time_text(when), "12/16/26 13:05:09");
}

TEST_F(TimeTextTest, ReadsItsOwnTextBack) {
  const std::chrono::system_clock::time_point times[] = {kDay + 13h + 5min + 9s, kDay,
                                                         kDay + 23h + 59min + 59s};
  for (const auto when : times) {
    const auto parsed = parse_time_text(time_text(when));
    ASSERT_TRUE(parsed.has_value()) << time_text(when);
    // Exact equality holds because each time has whole seconds; kDay goes through date-only text
    // and comes back as midnight.
    EXPECT_EQ(*parsed, when);
  }
}

TEST_F(TimeTextTest, RefusesOtherText) {
  using std::string_view_literals::operator""sv;
  // The refused texts: no seconds, trailing text (including after an embedded NUL), another date
  // order, impossible months or days, 02/29 in 2026, and seconds of 60 or 61.
  for (const std::string_view text :
       {""sv, "yesterday"sv, "12/16/26 13:05"sv, "12/16/26 13:05:09 extra"sv,
        "2026-12-16 13:05:09"sv, "13/45/26 10:00:00"sv, "02/30/26 10:00:00"sv, "02/29/26"sv,
        "04/31/26"sv, "12/31/68 23:59:60"sv, "12/16/26 10:00:61"sv, "12/16/26 13:05:09\0garbage"sv,
        "12/16/26\0"sv}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(parse_time_text(text).has_value());
  }
  // 2028 is a leap year, so the same date-only form that fails for 2026 is accepted.
  EXPECT_TRUE(parse_time_text("02/29/28").has_value());  // a leap year
}

}  // namespace
}  // namespace hw::platform
