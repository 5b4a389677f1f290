#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frames/tentry.h"

namespace hw::alerts {

// Stations one digest lists; those beyond are only counted. A thousand lines make a mail of
// about 100 kB, which every server takes, and a storm larger than that says little more per
// station.
inline constexpr std::size_t kMaxDigestStations = 1000;

// The new stations of one clock minute that were not announced one by one.
struct Digest {
  std::chrono::sys_time<std::chrono::minutes> minute{};  // the minute's start
  std::vector<frames::tentry> stations;                  // at most kMaxDigestStations
  std::uint64_t more = 0;                                // held beyond them, counted only
  std::uint64_t count() const { return stations.size() + more; }
};

// The digest's text: a count line, then one line per station (MAC, IP, vendor, name, last seen)
// and, when stations were left out, "... and N more". Lines end with line_break.
std::string digest_text(const Digest& digest, std::string_view line_break);

// Decides, per wall-clock minute (:00 to :59), which new-station alerts go out one by one and
// which wait for the minute's digest: the first limit of a minute go out alone, the rest are
// held until the minute has ended. A limit of 0 sends every alert alone. Any thread; the times
// come from the caller, so a test drives it with its own.
class MinuteDigest {
 public:
  struct Admission {
    bool alone = true;            // send this alert now; otherwise it is held
    std::optional<Digest> ended;  // an earlier minute's digest, due now
  };
  Admission admit(std::chrono::system_clock::time_point at, std::size_t limit,
                  const frames::tentry& station);

  // The digest of a minute that ended before now, if stations are held for one.
  std::optional<Digest> take_ended(std::chrono::system_clock::time_point now);
  // At stop: whatever is held, whether or not its minute has ended.
  std::optional<Digest> take_held();

 private:
  // Guards every member below.
  std::mutex mutex_;
  std::chrono::sys_time<std::chrono::minutes> minute_{};
  std::size_t alone_ = 0;  // alerts sent alone in minute_
  Digest held_;
};

}  // namespace hw::alerts
