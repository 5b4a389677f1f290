/*
 * Runs the program directory's new.cmd, conflict.cmd and daily.cmd scripts on worker threads and
 * counts each outcome as sent, failed or refused. new.cmd and conflict.cmd each go through a
 * bounded pool of their own, while daily.cmd gets a detached worker with no queue. Each task
 * captures a copy of the log and one of the shared_ptr counters, so the task keeps what it needs
 * while it runs. Finish waits on both pools up to one deadline and logs the runs that were still
 * waiting.
 */
#include "alerts/script_channel.h"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/worker_thread.h"

namespace hw::alerts {
namespace {

// Log texts. The refusal and stopping texts follow a count, hence their leading blank, e.g. "3
// new.cmd runs not started: stopping".
constexpr std::string_view kShellExecuteFailed = "ShellExecute failed:";
constexpr std::string_view kDailyStarted = "shellexecute daily.cmd OK";
constexpr std::string_view kNewScriptFailed = "thread_script_new exception: ";
constexpr std::string_view kDailyScriptFailed = "thread_script_daily exception: ";
constexpr std::string_view kRunsRefused = " new.cmd runs not started: too many at once";
constexpr std::string_view kConflictScriptFailed = "thread_script_conflict exception: ";
constexpr std::string_view kConflictRunsRefused =
    " conflict.cmd runs not started: too many at once";
constexpr std::string_view kRunsStopping = " new.cmd runs not started: stopping";
constexpr std::string_view kConflictRunsStopping = " conflict.cmd runs not started: stopping";

// A field as one plain argument: no quote to close, no line to start.
std::string script_argument(std::string_view field) {
  // Every other byte is kept as it is, e.g. `a"b` CR LF `c` becomes `abc`.
  std::string out;
  for (char c : field) {
    if (c != '"' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

// Arguments go in the order IP, MAC, Vendor, LastSeen, HostName. A non-zero result from run_script
// counts as failed and logs its number. A zero result counts as sent.
void NewHostScriptThread(std::unique_ptr<frames::tentry> entry, const std::string& program_dir,
                         const ActivityLog& log, DeliveryCounts& counts) {
  try {
    const std::vector<std::string> args = {
        script_argument(entry->IP), script_argument(entry->MAC), script_argument(entry->Vendor),
        script_argument(entry->LastSeen), script_argument(entry->HostName)};
    // Runs with program_dir as the working directory. Zero means the script ran.
    if (const int e = platform::run_script(program_dir + "/new.cmd", args, program_dir)) {
      counts.count(counts.failed);
      log.WriteLogOrDrop(std::string(kShellExecuteFailed) + std::to_string(e));
    } else {
      counts.count(counts.sent);
    }
  } catch (const std::exception& e) {
    counts.count(counts.failed);
    log.WriteLogOrDrop(std::string(kNewScriptFailed) + e.what());
  }
}

void ConflictScriptThread(const AddressChange& change, const std::string& program_dir,
                          const ActivityLog& log, DeliveryCounts& counts) {
  try {
    const std::string script = program_dir + "/conflict.cmd";
    // The script is optional: without it the alert has gone by the other channels.
    std::error_code ec;
    // exists with an error_code returns false instead of throwing when the check itself fails, so
    // that case is treated like a missing script: nothing is counted or logged.
    if (!std::filesystem::exists(script, ec)) return;
    const std::vector<std::string> args = {script_argument(change.ip),
                                           script_argument(change.old_mac),
                                           script_argument(change.new_mac)};
    const int e = platform::run_script(script, args, program_dir);
    if (e == 0) {
      counts.count(counts.sent);
    } else if (e != ENOENT) {
      counts.count(counts.failed);
      log.WriteLogOrDrop(std::string(kShellExecuteFailed) + std::to_string(e));
    }
  } catch (const std::exception& e) {
    counts.count(counts.failed);
    log.WriteLogOrDrop(std::string(kConflictScriptFailed) + e.what());
  }
}

// Unlike new.cmd, a successful start is logged too, and the count reflects only the start, not how
// the script ends.
void DailyScriptThread(const std::string& program_dir, const ActivityLog& log,
                       DeliveryCounts& counts) {
  try {
    const int e = platform::start_script(program_dir + "/daily.cmd", {}, program_dir);
    counts.count(e == 0 ? counts.sent : counts.failed);
    log.WriteLogOrDrop(e == 0 ? std::string(kDailyStarted)
                              : std::string(kShellExecuteFailed) + std::to_string(e));
  } catch (const std::exception& e) {
    counts.count(counts.failed);
    log.WriteLogOrDrop(std::string(kDailyScriptFailed) + e.what());
  }
}

// Submits the job to the pool and counts a refusal, or a pool that cannot start a worker.
void submit_counted(platform::BoundedWorkers& workers, std::unique_ptr<platform::Task> job,
                    DeliveryCounts& counts) {
  // A throwing submit is counted as failed and rethrown, so the caller still sees the error. A
  // plain refusal is only counted.
  bool accepted = false;
  try {
    // A refused run is also counted by the pool, which reports it.
    accepted = workers.submit(std::move(job));
  } catch (...) {
    counts.count(counts.failed);
    throw;
  }
  if (!accepted) counts.count(counts.refused);
}

}  // namespace

// log_ is declared before the pools, so it is already built when the reporting lambdas copy it.
// new.cmd uses the given limits, while conflict.cmd always uses its fixed constants.
ScriptChannel::ScriptChannel(ActivityLog log, platform::WorkerLimits limits,
                             std::chrono::milliseconds report_interval)
    : log_(std::move(log)),
      new_host_workers_(limits, report_interval,
                        [log = log_](std::uint64_t refused) {
                          log.WriteLogOrDrop(std::to_string(refused) + std::string(kRunsRefused));
                        }),
      conflict_workers_(
          {.running = kMaxRunningConflictScripts, .waiting = kMaxQueuedConflictScripts},
          report_interval, [log = log_](std::uint64_t refused) {
            log.WriteLogOrDrop(std::to_string(refused) + std::string(kConflictRunsRefused));
          }) {}

// The entry is copied into a unique_ptr so the task owns its own copy after the caller's entry is
// gone. The lambda is mutable so that it can move the pointer out.
void ScriptChannel::StartNewHostScript(const std::string& program_dir,
                                       const frames::tentry& entry) {
  submit_counted(
      new_host_workers_,
      platform::make_task([entry = std::make_unique<frames::tentry>(entry), dir = program_dir,
                           log = log_, counts = new_host_counts_]() mutable {
        NewHostScriptThread(std::move(entry), dir, log, *counts);
      }),
      *new_host_counts_);
}

// No pool, so there is no refusal. If no worker can be started, that counts as failed and the
// exception goes to the caller.
void ScriptChannel::StartDailyScript(const std::string& program_dir) {
  try {
    platform::start_worker(
        platform::make_task([dir = program_dir, log = log_, counts = daily_counts_] {
          DailyScriptThread(dir, log, *counts);
        }));
  } catch (...) {
    daily_counts_->count(daily_counts_->failed);
    throw;
  }
}

// The AddressChange is captured by copy for the same reason the new.cmd entry is.
void ScriptChannel::StartConflictScript(const std::string& program_dir,
                                        const AddressChange& change) {
  submit_counted(
      conflict_workers_,
      platform::make_task([change, dir = program_dir, log = log_, counts = conflict_counts_] {
        ConflictScriptThread(change, dir, log, *counts);
      }),
      *conflict_counts_);
}

std::pair<std::size_t, std::size_t> ScriptChannel::Finish(
    std::chrono::steady_clock::time_point deadline) {
  // A script under way has started: it runs to its end whatever the service does.
  const std::size_t new_host = new_host_workers_.finish(deadline).waiting;
  // Both pools get the same absolute deadline, so the conflict pool only has whatever time the
  // new.cmd pool left. Only waiting runs are counted: 3 waiting new.cmd runs and none for
  // conflict.cmd give {3, 0} and one log line.
  const std::size_t conflict = conflict_workers_.finish(deadline).waiting;
  if (new_host != 0) log_.WriteLogOrDrop(std::to_string(new_host) + std::string(kRunsStopping));
  if (conflict != 0) {
    log_.WriteLogOrDrop(std::to_string(conflict) + std::string(kConflictRunsStopping));
  }
  return {new_host, conflict};
}

}  // namespace hw::alerts
