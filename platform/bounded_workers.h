#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/main_loop.h"

namespace hw::platform {

// How many jobs a BoundedWorkers pool holds.
struct WorkerLimits {
  std::size_t running = 1;  // jobs run at once, each on a worker thread of its own
  std::size_t waiting = 0;  // accepted jobs queued behind them
};

// Runs jobs on at most limits.running detached worker threads, started as jobs arrive and ended
// when no job is left, so an idle pool holds no thread. At most limits.running +
// limits.waiting jobs are accepted and not yet finished; a job beyond that is refused and
// counted. While jobs are refused, the pool's reporting thread calls on_refused with the
// count since its last call, once per report_interval; the destructor calls it once more for
// the rest. on_refused must not throw.
//
// Destroying the pool does not wait for its workers: they run the jobs already accepted to
// the end, as detached threads, and hold what they share with the pool until then; finish
// gives them a bounded time first. submit may be called from any thread.
class BoundedWorkers {
 public:
  // The usual interval of the refusal report.
  static constexpr std::chrono::milliseconds kReportInterval = std::chrono::minutes(1);

  BoundedWorkers(WorkerLimits limits, std::chrono::milliseconds report_interval,
                 std::function<void(std::uint64_t refused)> on_refused);
  BoundedWorkers(const BoundedWorkers&) = delete;
  BoundedWorkers& operator=(const BoundedWorkers&) = delete;
  ~BoundedWorkers();

  // Accepts the job and returns true, or refuses it (the job is destroyed here, releasing what
  // it carries, and counted) and returns false. The job owns everything it uses and must not
  // throw. Throws std::system_error when no worker runs and none can be started; the job is
  // then released here.
  [[nodiscard]] bool submit(std::unique_ptr<Task> job);

  // What finish left undone.
  struct Unfinished {
    std::size_t waiting = 0;  // dropped without being started
    std::size_t running = 0;  // still under way at the deadline; they run on, detached
  };
  // At stop: waits until every accepted job has finished or the deadline has passed, then
  // drops the jobs still waiting and reports the refusals not yet reported. Jobs submitted
  // later are taken as before.
  Unfinished finish(std::chrono::steady_clock::time_point deadline);

 private:
  struct Jobs;

  // A worker's whole life: takes jobs until none is left, then ends.
  static void work(const std::shared_ptr<Jobs>& jobs);
  void report_refusals(std::stop_token stop);

  std::shared_ptr<Jobs> jobs_;
  std::chrono::milliseconds report_interval_;
  std::function<void(std::uint64_t)> on_refused_;
  // Guards nothing but the reporting thread's wait for its next turn or for the stop.
  std::mutex report_mutex_;
  std::condition_variable_any report_wake_;
  // The reporting thread: writes the refusal count once per report_interval while non-zero.
  std::jthread reporter_;
};

}  // namespace hw::platform
