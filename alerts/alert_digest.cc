/*
 * Formats a minute's held new-station alerts as text and decides, per wall-clock minute, which
 * alerts go out alone. admit floors each time to its minute; a minute other than the stored one
 * hands back any held digest as ended and restarts the count. take_ended releases a held digest
 * once the caller's time has left its minute, and take_held empties it at stop. All three take one
 * mutex, so the count and the held digest change together.
 */
#include "alerts/alert_digest.h"

#include <utility>

#include "platform/time_text.h"

namespace hw::alerts {

std::string digest_text(const Digest& digest, std::string_view line_break) {
  std::string text = std::to_string(digest.count()) + " new hosts in the minute from " +
                     platform::time_text(digest.minute);
  for (const frames::tentry& s : digest.stations) {
    text += line_break;
    text += s.MAC + " " + s.IP + " (" + s.Vendor + ") " + s.HostName + " last seen " + s.LastSeen;
  }
  if (digest.more != 0) {
    text += line_break;
    text += "... and " + std::to_string(digest.more) + " more";
  }
  return text;
}

MinuteDigest::Admission MinuteDigest::admit(std::chrono::system_clock::time_point at,
                                            std::size_t limit, const frames::tentry& station) {
  const auto minute = std::chrono::floor<std::chrono::minutes>(at);
  Admission admission;
  std::scoped_lock lock(mutex_);
  // A clock set back starts a minute of its own too.
  if (minute != minute_) {
    if (held_.count() != 0) admission.ended = std::exchange(held_, Digest{});
    minute_ = minute;
    alone_ = 0;
  }
  // With limit 3, a minute's first three alerts go out alone and the fourth is held; limit 0 never
  // holds one.
  if (alone_ < limit || limit == 0) {
    ++alone_;
    return admission;
  }
  admission.alone = false;
  held_.minute = minute_;
  if (held_.stations.size() < kMaxDigestStations) {
    held_.stations.push_back(station);
  } else {
    ++held_.more;
  }
  return admission;
}

std::optional<Digest> MinuteDigest::take_ended(std::chrono::system_clock::time_point now) {
  std::scoped_lock lock(mutex_);
  if (held_.count() == 0 || std::chrono::floor<std::chrono::minutes>(now) == held_.minute) {
    return std::nullopt;
  }
  return std::exchange(held_, Digest{});
}

std::optional<Digest> MinuteDigest::take_held() {
  std::scoped_lock lock(mutex_);
  if (held_.count() == 0) return std::nullopt;
  return std::exchange(held_, Digest{});
}

}  // namespace hw::alerts
