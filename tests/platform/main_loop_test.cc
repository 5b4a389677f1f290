#include "platform/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/fakes/eventually.h"

namespace hw::platform {
namespace {

using namespace std::chrono_literals;

// Counts its live instances, so a test can see a payload released.
struct Payload {
  explicit Payload(std::atomic<int>& live) : live_(live) { ++live_; }
  ~Payload() { --live_; }
  std::atomic<int>& live_;
};

TEST(MainLoopTest, RunsTasksInPostedOrderOnTheLoopThread) {
  const auto loop = make_main_loop();
  std::vector<int> order;
  std::thread::id ran_on;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(loop->post(make_task([&order, i] { order.push_back(i); })));
    }
    loop->post(make_task([&] {
      ran_on = std::this_thread::get_id();
      loop->quit();
    }));
  });
  loop->run();
  poster.join();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainLoopTest, FullQueueRefusesAndReleasesThePost) {
  std::atomic<int> live = 0;
  const auto loop = make_main_loop(/*capacity=*/2);
  auto carrying = [&] { return make_task([p = std::make_unique<Payload>(live)] {}); };
  EXPECT_TRUE(loop->post(carrying()));
  EXPECT_TRUE(loop->post(carrying()));
  EXPECT_EQ(loop->refused_posts(), 0u);
  EXPECT_FALSE(loop->post(carrying()));
  EXPECT_FALSE(loop->post(carrying()));
  EXPECT_EQ(live, 2);  // the refused ones are gone at once
  EXPECT_EQ(loop->refused_posts(), 2u);
}

TEST(MainLoopTest, RanTasksReleaseTheirPayload) {
  std::atomic<int> live = 0;
  const auto loop = make_main_loop();
  loop->post(make_task([p = std::make_unique<Payload>(live)] {}));
  loop->post(make_task([&] { loop->quit(); }));
  loop->run();
  EXPECT_EQ(live, 0);
}

TEST(MainLoopTest, ATaskThatThrowsDoesNotEndTheLoop) {
  const auto loop = make_main_loop();
  bool later_ran = false;
  loop->post(make_task([] { throw std::runtime_error("handler failed"); }));
  loop->post(make_task([&] {
    later_ran = true;
    loop->quit();
  }));
  loop->run();
  EXPECT_TRUE(later_ran);
}

TEST(MainLoopTest, EnabledTimerFiresRepeatedlyAndStopsWhenDisabled) {
  const auto loop = make_main_loop();
  int ticks = 0;
  std::unique_ptr<Timer> timer;
  timer = loop->create_timer(5ms, [&] {
    if (++ticks == 3) {
      timer->set_enabled(false);
      // Anything still due would run before this task if the timer kept going.
      loop->post(make_task([&] { loop->quit(); }));
    }
  });
  EXPECT_FALSE(timer->enabled());
  timer->set_enabled(true);
  EXPECT_TRUE(timer->enabled());
  loop->run();
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer->enabled());
}

TEST(MainLoopTest, ATimerSlowerThanItsIntervalLetsPostedTasksRun) {
  const auto loop = make_main_loop();
  std::atomic<int> ticks = 0;
  bool task_ran = false;
  const auto timer = loop->create_timer(1ms, [&] {
    ++ticks;
    // Work that outlasts the interval: the timer is due again as soon as it returns.
    std::this_thread::sleep_for(5ms);
    if (ticks == 200) loop->quit();  // the task never came through
  });
  timer->set_enabled(true);
  std::thread poster([&] {
    while (ticks == 0) std::this_thread::yield();
    loop->post(make_task([&] {
      task_ran = true;
      loop->quit();
    }));
  });
  loop->run();
  poster.join();
  EXPECT_TRUE(task_ran) << "after " << ticks << " ticks";
}

TEST(MainLoopTest, DisabledTimerNeverFires) {
  const auto loop = make_main_loop();
  bool fired = false;
  const auto timer = loop->create_timer(1ms, [&] { fired = true; });
  const auto probe = loop->create_timer(30ms, [&] { loop->quit(); });
  probe->set_enabled(true);
  loop->run();
  EXPECT_FALSE(fired);
}

TEST(MainLoopTest, TimerEnabledFromAnotherThreadWakesTheLoop) {
  const auto loop = make_main_loop();
  const auto timer = loop->create_timer(1ms, [&] { loop->quit(); });
  std::thread enabler([&] { timer->set_enabled(true); });
  loop->run();  // would block for ever if enabling did not wake the waiting loop
  enabler.join();
}

TEST(MainLoopTest, RunOnLoopRunsAfterWhatWasPostedAndWaitsForIt) {
  const auto loop = make_main_loop();
  // No loop running: the caller's thread is the only one there is.
  std::thread::id ran_on;
  const auto note_thread = [&] { ran_on = std::this_thread::get_id(); };
  EXPECT_TRUE(run_on_loop(*loop, note_thread, 1s));
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  std::thread loop_thread([&] { loop->run(); });
  ASSERT_TRUE(fakes::eventually([&] { return loop->running(); }));
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) loop->post(make_task([&order, i] { order.push_back(i); }));
  EXPECT_TRUE(run_on_loop(
      *loop,
      [&] {
        order.push_back(3);
        ran_on = std::this_thread::get_id();
      },
      5s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(ran_on, loop_thread.get_id());

  // A loop held up longer than the limit: the call gives up, and fn never runs.
  std::atomic<bool> release{false};
  loop->post(make_task([&] { release.wait(false); }));
  bool ran = false;
  const auto note_run = [&] { ran = true; };
  EXPECT_FALSE(run_on_loop(*loop, note_run, 50ms));
  release = true;
  release.notify_all();
  loop->post(make_task([&] { loop->quit(); }));
  loop_thread.join();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(loop->running());
}

}  // namespace
}  // namespace hw::platform
