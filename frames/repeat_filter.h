#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hw::frames {

// Holds back a log line that repeats within a second, as syslog does: a line goes out at most
// once per interval, and once its interval has passed with repeats held back, one more line
// tells how many: "last message repeated N times: " + the line. Lines are told apart by their
// whole text, so one station's warnings never hide another's. Any thread.
class RepeatFilter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  static constexpr std::chrono::seconds kInterval{1};
  // Lines tracked at once. A flood of distinct lines beyond it goes out unfiltered, as
  // distinct lines always do, rather than growing without bound.
  static constexpr std::size_t kMaxTracked = 4096;

  // What to write now for line, seen at now: the line, the summary of the previous interval
  // and the line, or nothing while it is held back.
  std::vector<std::string> note(std::string_view line, TimePoint now);

  // The summaries of the lines whose interval has passed by now; forgets those lines. Looks at
  // the lines at most once per interval, so it may be called for every frame.
  std::vector<std::string> expire(TimePoint now);
  // Every summary still held back, at once (at stop).
  std::vector<std::string> expire_all();

  // Whether any line is tracked, so that callers can skip reading the clock otherwise.
  bool tracking() const { return tracking_.load(std::memory_order_relaxed); }

 private:
  struct Seen {
    TimePoint written;
    std::size_t held = 0;
  };
  static std::string summary(const std::string& line, std::size_t held);
  static bool interval_passed(const Seen& seen, TimePoint now);
  std::vector<std::string> expire_if(bool everything, TimePoint now);

  // Guards seen_.
  std::mutex mutex_;
  std::unordered_map<std::string, Seen> seen_;
  std::atomic<bool> tracking_ = false;
  // When expire looks next, in the clock's ticks since its epoch.
  std::atomic<TimePoint::rep> next_sweep_ = 0;
};

}  // namespace hw::frames
