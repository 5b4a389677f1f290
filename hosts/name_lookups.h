#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hw::hosts {

class Resolver;

// Reverse name lookups off the caller's thread, on a small pool of workers, so that a slow or
// silent resolver never holds up the main thread. Each answer is the host-name text of
// ResolveHostName ("unknown ip" when nothing is found).
//
// A resolver that has stopped answering must not turn a storm of new stations into hours of
// waiting: after kSuspendAfter lookups in a row took kSlowLookup or longer, lookups are
// suspended for kSuspension: every request (those already queued included) is answered
// "unknown ip" at once, so that options/dns_retry can fill the name in later. Then one lookup
// probes the resolver; a quick answer resumes lookups, a slow one suspends them again. Each
// change writes one line: "name lookups suspended: " + the reason, and "name lookups resumed".
class NameLookups {
 public:
  static constexpr std::size_t kWorkers = 4;
  // Requests waiting beyond this are answered "unknown ip" at once.
  static constexpr std::size_t kMaxQueued = 10'000;
  static constexpr std::chrono::milliseconds kSlowLookup{2'000};
  static constexpr int kSuspendAfter = 3;
  static constexpr std::chrono::milliseconds kSuspension{60'000};

  struct Options {
    // 0 runs every lookup on the caller's thread, before lookup() returns (for tests).
    std::size_t workers = kWorkers;
    std::size_t max_queued = kMaxQueued;
    std::chrono::milliseconds slow_lookup = kSlowLookup;
    int suspend_after = kSuspendAfter;
    std::chrono::milliseconds suspension = kSuspension;
  };

  // Gets the name found; runs on a worker (or on the caller when the answer needs no lookup).
  // cut_short: answered "unknown ip" by finish, no lookup having ended, so that the caller may
  // leave the name to be looked up again rather than store the miss.
  using Done = std::function<void(std::string name, bool cut_short)>;
  using LogLine = std::function<void(std::string_view line)>;

  NameLookups(const Resolver& resolver, LogLine log, Options options);
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;
  // Drops what is queued (their Done is never called) and waits for the lookups in progress,
  // which may take as long as the resolver's own time-out.
  ~NameLookups();

  // Looks the address up and hands the name to done, exactly once. Any thread.
  void lookup(std::string ip, Done done);

  // At stop, so that every station is announced before the service says it stopped: the
  // requests still queued are answered "unknown ip", cut short, at once, on the caller's
  // thread; those under way get until time_limit, and are answered so there too when their
  // lookup outlasts it (its late answer is dropped). Requests made later are served as before.
  void finish(std::chrono::milliseconds time_limit);

  bool suspended() const;

 private:
  struct Job {
    std::string ip;
    Done done;
    // Answered by finish while its lookup was still under way.
    bool taken = false;
    // Its worker is handing the answer to done.
    bool answering = false;
  };

  void work();
  // Asks the resolver and answers the job; when in_flight, the job is one of in_flight_ and
  // finish may have answered it meanwhile.
  void run(Job& job, bool in_flight);
  // Whether a lookup may ask the resolver now; with mutex_ held. A suspension that has run
  // its course lets exactly one probe through.
  bool may_ask(std::chrono::steady_clock::time_point now);
  void record(std::chrono::steady_clock::duration took);

  const Resolver& resolver_;
  const LogLine log_;
  const Options options_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  // Lookups under way on the workers; a list, so that each worker's job stays where it is.
  std::list<Job> in_flight_;
  std::condition_variable in_flight_ended_;
  bool stopping_ = false;
  int slow_in_a_row_ = 0;
  std::optional<std::chrono::steady_clock::time_point> suspended_until_;
  bool probing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace hw::hosts
