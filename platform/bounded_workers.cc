#include "platform/bounded_workers.h"

#include <atomic>
#include <deque>
#include <system_error>
#include <utility>

#include "platform/worker_thread.h"

namespace hw::platform {

// What the pool and its workers share; each worker holds it until it ends.
struct BoundedWorkers::Jobs {
  explicit Jobs(WorkerLimits l) : limits(l) {}

  const WorkerLimits limits;
  std::atomic<std::uint64_t> refused{0};
  // Guards queued, workers and busy.
  std::mutex mutex;
  std::deque<std::unique_ptr<Task>> queued;  // accepted, not yet taken by a worker
  std::size_t workers = 0;                   // worker threads started and not ended
  std::size_t busy = 0;                      // jobs taken and not finished
  // Signalled when a job ends.
  std::condition_variable job_ended;
};

BoundedWorkers::BoundedWorkers(WorkerLimits limits, std::chrono::milliseconds report_interval,
                               std::function<void(std::uint64_t refused)> on_refused)
    : jobs_(std::make_shared<Jobs>(limits)),
      report_interval_(report_interval),
      on_refused_(std::move(on_refused)),
      reporter_([this](std::stop_token stop) { report_refusals(std::move(stop)); }) {}

BoundedWorkers::~BoundedWorkers() {
  reporter_.request_stop();
  reporter_.join();
  if (const std::uint64_t rest = jobs_->refused.exchange(0, std::memory_order_relaxed)) {
    on_refused_(rest);
  }
}

bool BoundedWorkers::submit(std::unique_ptr<Task> job) {
  std::unique_ptr<Task> refused_job;  // destroyed after the unlock, with whatever it carries
  {
    std::scoped_lock lock(jobs_->mutex);
    const WorkerLimits& limits = jobs_->limits;
    if (jobs_->queued.size() + jobs_->busy >= limits.running + limits.waiting) {
      refused_job = std::move(job);
    } else {
      if (jobs_->workers < limits.running) {
        // The new worker waits for this lock, so it finds the job queued. A worker that cannot
        // be started matters only when no other is left to take the job.
        try {
          start_worker(make_task([jobs = jobs_] { work(jobs); }));
          ++jobs_->workers;
        } catch (const std::system_error&) {
          if (jobs_->workers == 0) throw;
        }
      }
      jobs_->queued.push_back(std::move(job));
      return true;
    }
  }
  jobs_->refused.fetch_add(1, std::memory_order_relaxed);
  return false;
}

BoundedWorkers::Unfinished BoundedWorkers::finish(std::chrono::steady_clock::time_point deadline) {
  Unfinished unfinished;
  std::deque<std::unique_ptr<Task>> dropped;  // released after the unlock
  {
    std::unique_lock lock(jobs_->mutex);
    jobs_->job_ended.wait_until(lock, deadline,
                                [&] { return jobs_->queued.empty() && jobs_->busy == 0; });
    dropped.swap(jobs_->queued);
    unfinished = {.waiting = dropped.size(), .running = jobs_->busy};
  }
  dropped.clear();
  if (const std::uint64_t rest = jobs_->refused.exchange(0, std::memory_order_relaxed)) {
    on_refused_(rest);
  }
  return unfinished;
}

void BoundedWorkers::report_refusals(std::stop_token stop) {
  std::unique_lock lock(report_mutex_);
  while (
      !report_wake_.wait_for(lock, stop, report_interval_, [&] { return stop.stop_requested(); })) {
    if (const std::uint64_t refused = jobs_->refused.exchange(0, std::memory_order_relaxed)) {
      lock.unlock();
      on_refused_(refused);
      lock.lock();
    }
  }
}

void BoundedWorkers::work(const std::shared_ptr<Jobs>& jobs) {
  bool finished_one = false;
  for (;;) {
    std::unique_ptr<Task> job;
    {
      std::scoped_lock lock(jobs->mutex);
      if (finished_one) {
        --jobs->busy;
        jobs->job_ended.notify_all();
      }
      if (jobs->queued.empty()) {
        --jobs->workers;
        return;
      }
      job = std::move(jobs->queued.front());
      jobs->queued.pop_front();
      ++jobs->busy;
    }
    try {
      job->run();
    } catch (...) {  // jobs report their own failures; a stray one must not end the worker
    }
    job.reset();
    finished_one = true;
  }
}

}  // namespace hw::platform
