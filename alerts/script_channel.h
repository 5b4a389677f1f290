#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "alerts/activity_log.h"
#include "alerts/alert_router.h"
#include "alerts/delivery_counts.h"
#include "frames/tentry.h"
#include "platform/bounded_workers.h"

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
  // Starts conflict.cmd of program_dir, if it exists: "/bin/sh conflict.cmd IP OldMAC NewMAC".
  // Returns at once. Throws std::system_error when the worker cannot be started.
  virtual void StartConflictScript(const std::string& program_dir, const AddressChange& change) = 0;
};

// new.cmd runs at once. Each is a shell and whatever it starts; eight let short scripts keep
// pace on a machine of two cores and still bound the processes a storm of new stations starts.
inline constexpr std::size_t kMaxRunningNewHostScripts = 8;
// new.cmd runs waiting behind them: one station's fields each.
inline constexpr std::size_t kMaxQueuedNewHostScripts = 1000;
// conflict.cmd runs: each pair of stations is reported once per window, so few are due at
// once; a storm of conflicts among many stations still starts no more than these.
inline constexpr std::size_t kMaxRunningConflictScripts = 2;
inline constexpr std::size_t kMaxQueuedConflictScripts = 100;

// The three scripts. new.cmd gets each field as one argument with its double quotes, CR and LF
// removed (NewHostScriptThread); at most kMaxRunningNewHostScripts run at once, each on a
// detached worker thread that waits until its script has exited, with at most
// kMaxQueuedNewHostScripts runs waiting for them. A run beyond that is not started, only
// counted; while the count is non-zero it is logged once a minute, and once more when the
// channel is destroyed, as "N new.cmd runs not started: too many at once". Destroying the
// channel does not wait for scripts still running or waiting; Finish does, for a bounded
// time. daily.cmd, once a day, is started
// from a detached worker thread of its own that does not wait for it, and logs "shellexecute
// daily.cmd OK" or "ShellExecute failed:" + errno (DailyScriptThread). conflict.cmd runs as
// new.cmd does, within bounds of its own (kMaxRunningConflictScripts, kMaxQueuedConflictScripts,
// "N conflict.cmd runs not started: too many at once"); a missing conflict.cmd is no failure
// and writes nothing. Any thread.
class ScriptChannel final : public ScriptRunner {
 public:
  // limits and report_interval are for tests only.
  explicit ScriptChannel(
      ActivityLog log,
      platform::WorkerLimits limits = {.running = kMaxRunningNewHostScripts,
                                       .waiting = kMaxQueuedNewHostScripts},
      std::chrono::milliseconds report_interval = platform::BoundedWorkers::kReportInterval);

  // Queues the run, or counts it when too many are under way.
  void StartNewHostScript(const std::string& program_dir, const frames::tentry& entry) override;
  void StartDailyScript(const std::string& program_dir) override;
  // Queues the run, or counts it when too many are under way.
  void StartConflictScript(const std::string& program_dir, const AddressChange& change) override;

  // At stop: gives the new.cmd and conflict.cmd runs waiting and under way until the
  // deadline; runs still waiting then are not started, and counted as "N new.cmd runs not
  // started: stopping" (and "... conflict.cmd ..."). Returns the two counts, new.cmd first.
  std::pair<std::size_t, std::size_t> Finish(std::chrono::steady_clock::time_point deadline);

  // Per script: runs started, runs that failed to start, and runs refused because too many
  // were under way (daily.cmd has no queue, so none). A missing conflict.cmd counts nothing.
  const DeliveryCounts& new_host_counts() const { return *new_host_counts_; }
  const DeliveryCounts& conflict_counts() const { return *conflict_counts_; }
  const DeliveryCounts& daily_counts() const { return *daily_counts_; }

 private:
  ActivityLog log_;
  std::shared_ptr<DeliveryCounts> new_host_counts_ = std::make_shared<DeliveryCounts>();
  std::shared_ptr<DeliveryCounts> conflict_counts_ = std::make_shared<DeliveryCounts>();
  std::shared_ptr<DeliveryCounts> daily_counts_ = std::make_shared<DeliveryCounts>();
  platform::BoundedWorkers new_host_workers_;
  platform::BoundedWorkers conflict_workers_;
};

}  // namespace hw::alerts
