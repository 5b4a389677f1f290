/*
 * Runs reverse lookups on the worker threads the constructor starts. lookup queues a job; a worker
 * moves it from queue_ to in_flight_ and runs it; run asks the resolver only when may_ask allows,
 * then hands the name to done. record counts slow answers and turns the suspension, and the single
 * probe after it, on and off. finish answers what is queued and what outlasts its limit, and the
 * taken and answering flags make sure each done is called only once. mutex_ guards all shared
 * state, and no done or log line is called while it is held.
 */
#include "hosts/name_lookups.h"

#include <algorithm>
#include <iterator>

#include "hosts/resolver.h"

namespace hw::hosts {
namespace {

// Whole seconds print as seconds and anything else as milliseconds: 2000 ms gives "2 s", 1500 ms
// gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

NameLookups::NameLookups(const Resolver& resolver, LogLine log, Options options)
    : resolver_(resolver), log_(std::move(log)), options_(options) {
  workers_.reserve(options_.workers);
  // The workers start only in the body, once every member they use exists.
  for (std::size_t i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { work(); });
}

NameLookups::~NameLookups() {
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
    // Queued jobs are dropped unanswered. Each worker finishes the job it is running, finds
    // stopping_ when it waits again and returns, which join waits for.
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

bool NameLookups::suspended() const {
  std::scoped_lock lock(mutex_);
  return suspended_until_.has_value();
}

void NameLookups::lookup(std::string ip, Done done) {
  Job job{.ip = std::move(ip), .done = std::move(done)};
  // With no workers the lookup runs here, before lookup returns. in_flight is false because finish
  // never sees this job.
  if (workers_.empty()) return run(job, /*in_flight=*/false);
  {
    std::scoped_lock lock(mutex_);
    // A full queue, or a destructor under way, falls through to the immediate miss below.
    if (queue_.size() < options_.max_queued && !stopping_) {
      queue_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  // Too many waiting already: the name can be filled in at a later sighting.
  job.done(std::string(kUnknownHostName), /*cut_short=*/false);
}

void NameLookups::finish(std::chrono::milliseconds time_limit) {
  std::deque<Job> queued;
  std::vector<Done> outlasted;
  {
    std::unique_lock lock(mutex_);
    queued.swap(queue_);
    // The wait ends once every job still under way has been taken; finished jobs are erased, so
    // they no longer count.
    in_flight_ended_.wait_for(lock, time_limit, [this] {
      return std::all_of(in_flight_.begin(), in_flight_.end(),
                         [](const Job& job) { return job.taken; });
    });
    for (Job& job : in_flight_) {
      // A job whose worker has set answering will get its done on that worker, so finish leaves it
      // alone.
      if (job.taken || job.answering) continue;
      job.taken = true;
      outlasted.push_back(std::move(job.done));
    }
  }
  // These are called outside the lock, so a done that calls lookup again cannot deadlock on
  // mutex_.
  for (Job& job : queued) job.done(std::string(kUnknownHostName), /*cut_short=*/true);
  for (Done& done : outlasted) done(std::string(kUnknownHostName), /*cut_short=*/true);
}

void NameLookups::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    // The job moves to in_flight_ before the lock is dropped, so finish can see it and take it.
    in_flight_.push_back(std::move(queue_.front()));
    queue_.pop_front();
    const auto job = std::prev(in_flight_.end());
    lock.unlock();
    run(*job, /*in_flight=*/true);
    lock.lock();
    // The job is erased only after run returns, and the notify lets finish's wait check again.
    in_flight_.erase(job);
    in_flight_ended_.notify_all();
  }
}

void NameLookups::run(Job& job, bool in_flight) {
  bool ask = false;
  {
    std::scoped_lock lock(mutex_);
    // may_ask may make this lookup the probe; record clears probing_ once it ends.
    ask = may_ask(std::chrono::steady_clock::now());
  }
  std::string name(kUnknownHostName);
  if (ask) {
    const auto started = std::chrono::steady_clock::now();
    name = ResolveHostName(job.ip, resolver_);
    record(std::chrono::steady_clock::now() - started);
  }
  // Under the lock, taken and answering settle which side calls done: finish skips jobs that are
  // answering, and this returns on jobs already taken.
  if (in_flight) {
    std::scoped_lock lock(mutex_);
    // Answered by finish while the resolver took its time.
    if (job.taken) return;
    job.answering = true;
  }
  job.done(std::move(name), /*cut_short=*/false);
}

bool NameLookups::may_ask(std::chrono::steady_clock::time_point now) {
  if (!suspended_until_) return true;
  // While a probe is out, every other lookup misses at once. After the suspension ends, the first
  // caller becomes the probe.
  if (probing_ || now < *suspended_until_) return false;
  probing_ = true;
  return true;
}

void NameLookups::record(std::chrono::steady_clock::duration took) {
  const bool slow = took >= options_.slow_lookup;
  std::string line;
  {
    std::scoped_lock lock(mutex_);
    if (probing_) {
      probing_ = false;
      // A slow probe renews the suspension without a new line, so an outage that lasts logs only
      // once.
      if (slow) {
        suspended_until_ = std::chrono::steady_clock::now() + options_.suspension;
        return;  // still silent: no second line
      }
      suspended_until_.reset();
      slow_in_a_row_ = 0;
      line = "name lookups resumed";
    } else if (slow && !suspended_until_) {
      // With suspend_after 3, the third slow answer in a row suspends lookups. A slow answer that
      // arrives while a suspension runs changes nothing.
      if (++slow_in_a_row_ < options_.suspend_after) return;
      suspended_until_ = std::chrono::steady_clock::now() + options_.suspension;
      line = "name lookups suspended: " + std::to_string(slow_in_a_row_) + " in a row took " +
             seconds_text(options_.slow_lookup) +
             " or more; new stations are named \"unknown ip\" for " +
             seconds_text(options_.suspension) + ", then the resolver is tried again";
    } else if (!slow) {
      slow_in_a_row_ = 0;
    }
  }
  if (!line.empty()) log_(line);
}

}  // namespace hw::hosts
