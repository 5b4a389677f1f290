#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hw::platform {

// Local date and time as the locale writes it: its short date format (D_FMT), one blank and
// its long time format (T_FMT). At exactly midnight, to the millisecond, only the date is
// written. The locale is the process's LC_TIME, set once at start; any thread.
std::string time_text(std::chrono::system_clock::time_point when);

// The local time of day alone, in the locale's long time format (T_FMT).
std::string long_time_text(std::chrono::system_clock::time_point when);

// Reads a text written by time_text back as local time (a date alone is midnight). Gives
// nullopt when the text does not have that form as a whole. Sub-second parts are not kept.
std::optional<std::chrono::system_clock::time_point> parse_time_text(std::string_view text);

}  // namespace hw::platform
