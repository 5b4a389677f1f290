/*
 * Remembers each distinct line's last write time and its held-back repeat count in one
 * mutex-guarded map. note decides what to write for a line now, expire sweeps out lines whose
 * interval has passed at most once per interval, and expire_all empties the map at stop; tracking_
 * mirrors whether the map holds anything.
 */
#include "frames/repeat_filter.h"

namespace hw::frames {

std::string RepeatFilter::summary(const std::string& line, std::size_t held) {
  return "last message repeated " + std::to_string(held) + " times: " + line;
}

bool RepeatFilter::interval_passed(const Seen& seen, TimePoint now) {
  // A clock set back counts as passed: a line is never held for longer than it was set back.
  return now < seen.written || now - seen.written >= kInterval;
}

std::vector<std::string> RepeatFilter::note(std::string_view line, TimePoint now) {
  std::scoped_lock lock(mutex_);
  const auto found = seen_.find(std::string(line));
  if (found == seen_.end()) {
    // Past kMaxTracked a new line is written but not remembered, so its repeats are never held
    // back.
    if (seen_.size() < kMaxTracked) {
      seen_.emplace(line, Seen{now, 0});
      tracking_.store(true, std::memory_order_relaxed);
    }
    return {std::string(line)};
  }
  Seen& seen = found->second;
  if (!interval_passed(seen, now)) {
    ++seen.held;
    return {};
  }
  std::vector<std::string> lines;
  if (seen.held > 0) lines.push_back(summary(found->first, seen.held));
  lines.emplace_back(line);
  // Example: a line written at 0 s and repeated twice by 0.5 s gives, at 1.2 s, "last message
  // repeated 2 times: " plus the line, then the line again, and is held once more until 2.2 s.
  seen = Seen{now, 0};
  return lines;
}

std::vector<std::string> RepeatFilter::expire(TimePoint now) {
  const TimePoint next(TimePoint::duration(next_sweep_.load(std::memory_order_relaxed)));
  // Sweeps once now reaches the planned time, or when that time is more than one interval ahead
  // because the clock was set back.
  if (now < next && next - now <= kInterval) return {};
  next_sweep_.store((now + kInterval).time_since_epoch().count(), std::memory_order_relaxed);
  return expire_if(/*everything=*/false, now);
}

std::vector<std::string> RepeatFilter::expire_all() { return expire_if(/*everything=*/true, {}); }

std::vector<std::string> RepeatFilter::expire_if(bool everything, TimePoint now) {
  std::vector<std::string> lines;
  std::scoped_lock lock(mutex_);
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (everything || interval_passed(it->second, now)) {
      if (it->second.held > 0) lines.push_back(summary(it->first, it->second.held));
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
  tracking_.store(!seen_.empty(), std::memory_order_relaxed);
  return lines;
}

}  // namespace hw::frames
