// Feeds random text to the time-text parser. Whatever it accepts must survive a round trip:
// the time point written with time_text and parsed again is the same time point. Local time
// is UTC and the locale is C ("%m/%d/%y %H:%M:%S"), so a finding reproduces anywhere.

#include <chrono>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time_text.h"
#include "tests/fakes/fixed_local_time.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hw::fakes::use_utc_and_c_locale();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = hw::platform::parse_time_text(text);
  if (!parsed) return 0;
  const std::string written = hw::platform::time_text(*parsed);
  // The time of day alone is written by the same rules; it only has to be safe to call.
  (void)hw::platform::long_time_text(*parsed);
  if (hw::platform::parse_time_text(written) != parsed) {
    std::fprintf(stderr,
                 "time_text_fuzz: \"%s\" does not read back as the time it was written from\n",
                 written.c_str());
    std::abort();
  }
  return 0;
}
