#pragma once

#include <stdlib.h>

#include <clocale>
#include <ctime>

namespace hw::fakes {

// Makes local time UTC and LC_TIME the C locale, which writes "%m/%d/%y" and "%H:%M:%S", so
// that the times a test writes and reads are the same on every machine.
inline void use_utc_and_c_locale() {
  setenv("TZ", "UTC", 1);
  tzset();
  std::setlocale(LC_TIME, "C");
}

}  // namespace hw::fakes
