#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "alerts/activity_log.h"
#include "frames/tentry.h"

namespace hw::platform {
class SettingsStore;
}

namespace hw::alerts {

// The two scripts of the program directory: new.cmd, run for each new station, and daily.cmd,
// run once a day. Each run is started from a detached worker thread that does not wait for the
// script. Any thread.
class ScriptChannel {
 public:
  // The settings are shared with the worker threads, which may outlive the channel.
  ScriptChannel(std::shared_ptr<const platform::SettingsStore> settings, ActivityLog log);

  // When options/script_new is on, starts a NewHostScriptThread with a copy of the station:
  // "/bin/sh new.cmd IP MAC Vendor LastSeen HostName", each field one argument with its double
  // quotes, CR and LF removed. Returns at once. Throws std::system_error when the worker
  // thread cannot be started.
  void StartNewHostScript(const frames::tentry& entry);

  // Starts a DailyScriptThread, which runs daily.cmd and logs "shellexecute daily.cmd OK" or
  // "ShellExecute failed:" + errno. Throws std::system_error when the worker thread cannot be
  // started.
  void StartDailyScript();

 private:
  std::shared_ptr<const platform::SettingsStore> settings_;
  ActivityLog log_;
};

// When daily.cmd is due. The monitor loop asks once a second; the script is due on the first
// pass within a daily period whose local time, in the locale's long time format, begins with
// options/script_daily (compared exactly, five characters). A daily period is known by its
// mark, the uptime at which it began. Not thread-safe: one monitor loop owns it.
class DailyScriptCondition {
 public:
  bool due(std::string_view long_time, std::string_view script_daily, std::uint64_t daily_mark);

 private:
  std::optional<std::uint64_t> started_in_period_;
};

}  // namespace hw::alerts
