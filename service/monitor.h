#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "service/run_statistics.h"
#include "service/settings.h"

namespace hw::alerts {
class ActivityLog;
class ScriptRunner;
}  // namespace hw::alerts
namespace hw::platform {
class AdapterStatistics;
class Clock;
}  // namespace hw::platform

namespace hw::service {

// When daily.cmd is due. The monitor asks once a second; the script is due on the first pass
// within a daily period whose local time, in the locale's long time format, begins with
// options/script_daily (compared exactly, five characters). A daily period is known by its
// mark, the uptime at which it began. Not thread-safe: one monitor owns it.
class DailyScriptCondition {
 public:
  bool due(std::string_view long_time, std::string_view script_daily, std::uint64_t daily_mark);

 private:
  std::optional<std::uint64_t> started_in_period_;
};

// What the monitor works with; everything must outlive it.
struct MonitorContext {
  const SettingsStore& settings;
  RunStatistics& statistics;
  const platform::AdapterStatistics& adapters;
  // The captured adapter's name; empty when none was opened.
  std::function<std::string()> adapter_name;
  alerts::ScriptRunner& scripts;
  const alerts::ActivityLog& log;
  const platform::Clock& clock;
};

// The one-second monitor loop (MonitorThread): reads the link speed until it is known, starts
// a new daily period 86 400 s of uptime after the last (clearing the 24-hour counters), and
// starts daily.cmd at its minute. Start and Stop on one thread (the service thread).
class Monitor {
 public:
  static constexpr std::chrono::milliseconds kPass{1000};
  static constexpr std::uint64_t kDailyPeriodSeconds = 86'400;

  explicit Monitor(MonitorContext context);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  ~Monitor();

  // One pass at wall time now and the given uptime. Never throws: a failing step is logged.
  void tick(std::chrono::system_clock::time_point now, std::uint64_t uptime_seconds);

  // Starts the loop on a thread of its own; a pass every kPass, the first after one kPass.
  void Start();
  // Asks the loop to end and waits for it; at once if it is between passes. Idempotent.
  void Stop();

 private:
  void MonitorThread();

  MonitorContext c_;
  DailyScriptCondition daily_script_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_requested_ = false;
  std::thread thread_;
};

}  // namespace hw::service
