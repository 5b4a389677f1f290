#pragma once

#include <memory>
#include <string>

#include "alerts/activity_log.h"
#include "frames/tentry.h"

namespace hw::alerts {

// Starts the scripts of the program directory. Implementations: ScriptChannel, and a recording
// fake for tests.
class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  // Starts new.cmd of program_dir for the station: "/bin/sh new.cmd IP MAC Vendor LastSeen
  // HostName". Returns at once. Throws std::system_error when the worker cannot be started.
  virtual void StartNewHostScript(const std::string& program_dir, const frames::tentry& entry) = 0;
  // Starts daily.cmd of program_dir. Returns at once. Throws std::system_error when the
  // worker cannot be started.
  virtual void StartDailyScript(const std::string& program_dir) = 0;
};

// The two scripts, each run started from a detached worker thread that does not wait for the
// script. new.cmd gets each field as one argument with its double quotes, CR and LF removed
// (NewHostScriptThread); daily.cmd logs "shellexecute daily.cmd OK" or "ShellExecute failed:" +
// errno (DailyScriptThread). Any thread.
class ScriptChannel final : public ScriptRunner {
 public:
  explicit ScriptChannel(ActivityLog log) : log_(std::move(log)) {}

  void StartNewHostScript(const std::string& program_dir, const frames::tentry& entry) override;
  void StartDailyScript(const std::string& program_dir) override;

 private:
  ActivityLog log_;
};

}  // namespace hw::alerts
