#include "platform/time_text.h"

#include <langinfo.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace hw::platform {
namespace {

std::string format_tm(const char* format, const std::tm& tm) {
  char buffer[256];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

// Parses exactly the whole text with the format; blanks at the end are allowed.
bool parse_whole(const std::string& text, const char* format, std::tm& tm) {
  const char* end = strptime(text.c_str(), format, &tm);
  if (end == nullptr) return false;
  while (*end == ' ') ++end;
  return *end == '\0';
}

}  // namespace

std::string time_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto seconds = time_point_cast<std::chrono::seconds>(when);
  const auto millis = duration_cast<milliseconds>(when - seconds).count();
  const char* date_format = nl_langinfo(D_FMT);
  const char* time_format = nl_langinfo(T_FMT);

  // Every frame's sighting asks for the time: within one second the text is the same, and the
  // local-time conversion and formatting cost more than the rest of a frame's handling.
  struct Last {
    std::int64_t second = 0;
    bool whole_second = false;
    long zone = 0;  // the time zone's offset, as the last tzset() left it
    std::string date_format, time_format, text;
  };
  thread_local Last last;
  const std::int64_t second = seconds.time_since_epoch().count();
  const bool whole_second = millis == 0;
  if (!last.text.empty() && last.second == second && last.whole_second == whole_second &&
      last.zone == ::timezone && last.date_format == date_format &&
      last.time_format == time_format) {
    return last.text;
  }

  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string text = format_tm(date_format, tm);
  if (tm.tm_hour != 0 || tm.tm_min != 0 || tm.tm_sec != 0 || !whole_second) {
    text += ' ';
    text += format_tm(time_format, tm);
  }
  last = {second, whole_second, ::timezone, date_format, time_format, text};
  return text;
}

std::string long_time_text(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return format_tm(nl_langinfo(T_FMT), tm);
}

std::optional<std::chrono::system_clock::time_point> parse_time_text(std::string_view text) {
  // strptime stops at a NUL; whatever follows it would otherwise pass unseen.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string owned(text);
  const std::string date_time = std::string(nl_langinfo(D_FMT)) + " " + nl_langinfo(T_FMT);
  std::tm tm{};
  if (!parse_whole(owned, date_time.c_str(), tm)) {
    tm = std::tm{};
    if (!parse_whole(owned, nl_langinfo(D_FMT), tm)) return std::nullopt;
  }
  tm.tm_isdst = -1;  // let the time zone rules decide, as for the text when it was written
  const std::tm parsed = tm;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  // mktime moves a field out of its range into the next one: a day the month does not have
  // ("02/30/26") into the next month, a leap second into the next minute, maybe the next year.
  // Such a text was never written by time_text.
  if (tm.tm_year != parsed.tm_year || tm.tm_mon != parsed.tm_mon || tm.tm_mday != parsed.tm_mday ||
      tm.tm_hour != parsed.tm_hour || tm.tm_min != parsed.tm_min || tm.tm_sec != parsed.tm_sec) {
    return std::nullopt;
  }
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2261. A year outside
  // them (a two-digit year read by a four-digit format is the year 26) cannot be converted.
  using std::chrono::system_clock;
  constexpr auto kFirst = std::chrono::floor<std::chrono::seconds>(system_clock::time_point::min());
  constexpr auto kLast = std::chrono::floor<std::chrono::seconds>(system_clock::time_point::max());
  if (t < kFirst.time_since_epoch().count() + 1 || t > kLast.time_since_epoch().count()) {
    return std::nullopt;
  }
  return system_clock::from_time_t(t);
}

}  // namespace hw::platform
