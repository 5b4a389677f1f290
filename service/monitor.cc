/*
 * Runs the monitor's pass on a thread of its own and decides when daily.cmd is due. MonitorThread
 * waits kPass on the condition variable, releases the lock and calls tick with wall time and
 * uptime; Stop sets the flag under the mutex and notifies, so a wait ends at once. tick fills in
 * the link speed, starts a new daily period and asks DailyScriptCondition whether to run the
 * script, logging any failure instead of throwing.
 */
#include "service/monitor.h"

#include <exception>

#include "alerts/activity_log.h"
#include "alerts/script_channel.h"
#include "platform/adapter_statistics.h"
#include "platform/clock.h"
#include "platform/system_info.h"
#include "platform/time_text.h"

namespace hw::service {
namespace {

constexpr std::string_view kMonitorFailed = "monitor exception: ";
constexpr std::string_view kDailyScriptFailed = "thread_script_daily exception: ";

}  // namespace

bool DailyScriptCondition::due(std::string_view long_time, std::string_view script_daily,
                               std::uint64_t daily_mark) {
  // With script_daily "03:00", a long time of "03:00:15" matches on its first five characters;
  // later passes in that minute see the same mark and return false.
  if (started_in_period_ == daily_mark) return false;
  if (script_daily.empty() || long_time.substr(0, 5) != script_daily) return false;
  started_in_period_ = daily_mark;
  return true;
}

Monitor::Monitor(MonitorContext context) : c_(std::move(context)) {}

Monitor::~Monitor() { Stop(); }

void Monitor::tick(std::chrono::system_clock::time_point now, std::uint64_t uptime_seconds) {
  try {
    RunStatistics& s = c_.statistics;
    if (s.LinkSpeed == 0) {
      // Retried every pass until the link has a speed; then kept until the next start.
      if (const auto speed =
              c_.adapters.QueryAdapterOid(platform::OID_GEN_LINK_SPEED, c_.adapter_name())) {
        // The adapter reports speed in units of 100 bit/s, so 10 000 000 becomes 1 000 000 000
        // bit/s.
        s.LinkSpeed = *speed * 100;
      }
    }
    if (uptime_seconds >= s.DailyMark + kDailyPeriodSeconds) {
      // The mark becomes the current uptime, not the old mark plus a period: a pass at 86 403 s
      // starts the next period there.
      s.DailyMark = uptime_seconds;
      s.counters.ArpEventCount = 0;
      s.counters.NewHostCount = 0;
    }
    const auto settings = c_.settings.get();
    if (daily_script_.due(platform::long_time_text(now), settings->script_daily, s.DailyMark)) {
      // The script's own try keeps the daily mark already recorded, so a failing script is not
      // retried in that period.
      try {
        c_.scripts.StartDailyScript(settings->program_dir);
      } catch (const std::exception& e) {
        c_.log.WriteLogOrDrop(std::string(kDailyScriptFailed) + e.what());
      }
    }
  } catch (const std::exception& e) {
    c_.log.WriteLogOrDrop(std::string(kMonitorFailed) + e.what());
  }
}

void Monitor::Start() {
  // Joins any running loop first; assigning to a std::thread that is still joinable would
  // terminate the process.
  Stop();
  stop_requested_ = false;
  thread_ = std::thread([this] { MonitorThread(); });
}

void Monitor::Stop() {
  if (!thread_.joinable()) return;
  {
    std::scoped_lock lock(mutex_);
    stop_requested_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Monitor::MonitorThread() {
  std::unique_lock lock(mutex_);
  // The predicate form returns true only when a stop was asked for; a timeout returns false and
  // runs a pass. The lock is released during tick so that Stop can take it.
  while (!wake_.wait_for(lock, kPass, [this] { return stop_requested_; })) {
    lock.unlock();
    tick(c_.clock.now(), platform::GetUptimeMs() / 1000);
    lock.lock();
  }
}

}  // namespace hw::service
