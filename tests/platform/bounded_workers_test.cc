#include "platform/bounded_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/fakes/eventually.h"

namespace hw::platform {
namespace {

// The threads of this process.
int thread_count() {
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// Jobs that hold their worker until released, noting how many ran at once.
struct HeldJobs {
  std::atomic<bool> released{false};
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::atomic<int> finished{0};

  std::unique_ptr<Task> job() {
    return make_task([this] {
      const int now = running.fetch_add(1) + 1;
      int most = most_running.load();
      while (now > most && !most_running.compare_exchange_weak(most, now)) {
      }
      released.wait(false);
      running.fetch_sub(1);
      finished.fetch_add(1);
    });
  }
};

TEST(BoundedWorkersTest, RunsAtMostTheCapAndEndsWorkersWhenIdle) {
  HeldJobs jobs;
  BoundedWorkers pool({.running = 2, .waiting = 3}, std::chrono::hours(1), [](std::uint64_t) {});
  const int idle_threads = thread_count();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.submit(jobs.job())) << i;
  EXPECT_FALSE(pool.submit(jobs.job()));  // two running, three waiting: full
  EXPECT_TRUE(fakes::eventually([&] { return jobs.running == 2; }));
  EXPECT_EQ(thread_count(), idle_threads + 2);

  jobs.released = true;
  jobs.released.notify_all();
  EXPECT_TRUE(fakes::eventually([&] { return jobs.finished == 5; }));
  EXPECT_EQ(jobs.most_running, 2);
  EXPECT_TRUE(fakes::eventually([&] { return thread_count() == idle_threads; }));
  // Room again once the jobs are done.
  EXPECT_TRUE(pool.submit(jobs.job()));
  EXPECT_TRUE(fakes::eventually([&] { return jobs.finished == 6; }));
}

// Refusals are reported per interval while there are any, each count once.
TEST(BoundedWorkersTest, ReportsRefusalsOncePerIntervalAndAtTheEnd) {
  HeldJobs jobs;
  std::atomic<std::uint64_t> reported{0};
  std::atomic<int> empty_reports{0};
  {
    BoundedWorkers pool({.running = 1, .waiting = 0}, std::chrono::milliseconds(20),
                        [&](std::uint64_t refused) {
                          reported += refused;
                          if (refused == 0) ++empty_reports;
                        });
    EXPECT_TRUE(pool.submit(jobs.job()));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(pool.submit(jobs.job()));
    EXPECT_TRUE(fakes::eventually([&] { return reported == 3; }));
    EXPECT_FALSE(pool.submit(jobs.job()));
  }
  // The last refusal, whether a tick or the end wrote it; nothing twice, nothing empty.
  EXPECT_EQ(reported, 4u);
  EXPECT_EQ(empty_reports, 0);
  jobs.released = true;
  jobs.released.notify_all();
  EXPECT_TRUE(fakes::eventually([&] { return jobs.finished == 1; }));
}

// The stop: jobs that end in time are waited for; what is left is counted, not lost silently.
TEST(BoundedWorkersTest, FinishWaitsUntilTheDeadlineThenDropsWhatWaits) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool release_in_time;
    BoundedWorkers::Unfinished expected;
  } cases[] = {
      {"every job ends in time", true, {.waiting = 0, .running = 0}},
      {"the jobs hang", false, {.waiting = 2, .running = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldJobs jobs;
    std::atomic<std::uint64_t> reported{0};
    BoundedWorkers pool({.running = 1, .waiting = 2}, std::chrono::hours(1),
                        [&](std::uint64_t refused) { reported += refused; });
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.submit(jobs.job()));
    EXPECT_FALSE(pool.submit(jobs.job()));
    std::jthread releaser([&] {
      if (!c.release_in_time) return;
      std::this_thread::sleep_for(50ms);
      jobs.released = true;
      jobs.released.notify_all();
    });
    const auto unfinished = pool.finish(std::chrono::steady_clock::now() + 300ms);
    EXPECT_EQ(unfinished.waiting, c.expected.waiting);
    EXPECT_EQ(unfinished.running, c.expected.running);
    EXPECT_EQ(jobs.finished, c.release_in_time ? 3 : 0);
    EXPECT_EQ(reported, 1u);  // the refusal is reported by the stop, not an hour later
    releaser.join();
    jobs.released = true;
    jobs.released.notify_all();
    // Only the running job is left to end; the dropped ones never run.
    EXPECT_TRUE(fakes::eventually([&] { return jobs.finished == (c.release_in_time ? 3 : 1); }));
  }
}

}  // namespace
}  // namespace hw::platform
