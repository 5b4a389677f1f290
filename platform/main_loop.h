#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace hw::platform {

// One unit of work posted to the main loop. It owns whatever it carries: destroying a task
// that never ran releases its payload.
class Task {
 public:
  virtual ~Task() = default;
  virtual void run() = 0;
};

// Wraps a move-only callable as a Task.
template <typename F>
std::unique_ptr<Task> make_task(F&& f) {
  struct Callable final : Task {
    explicit Callable(F&& fn) : fn_(std::forward<F>(fn)) {}
    void run() override { fn_(); }
    std::decay_t<F> fn_;
  };
  return std::make_unique<Callable>(std::forward<F>(f));
}

// A periodic timer of the main loop: the callback runs on the main thread while enabled, first
// one interval after it was enabled, then one interval after the previous callback ended; a
// missed tick is not made up. Any thread may
// enable or disable it. Destroy it on the main thread, before its loop.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void set_enabled(bool enabled) = 0;
  virtual bool enabled() const = 0;
};

// The main thread's message loop: posted tasks run one at a time in the order posted,
// interleaved with due timers, all on the thread that calls run().
class MainLoop {
 public:
  // The event window lets as many frame events wait as this. A waiting event takes 32 bytes,
  // so a full window holds 4 MiB (8 while its list grows). The main thread drains it in under
  // 0.1 s when the events are sightings of known stations and in about 0.3 s when every one is
  // a new station (about 2 us each, more with syslog on): room for a storm of some hundred
  // thousand new stations at the wire's pace without a loss.
  static constexpr std::size_t kMaxQueuedTasks = 131'072;

  virtual ~MainLoop() = default;

  // Any thread. Queues the task and returns true, or, when kMaxQueuedTasks tasks are waiting,
  // refuses it: the task is destroyed here, releasing what it carries, and false is returned.
  virtual bool post(std::unique_ptr<Task> task) = 0;

  // The most tasks that may wait at once.
  virtual std::size_t capacity() const = 0;

  // Any thread. How many posts the loop has refused since it was made.
  virtual std::uint64_t refused_posts() const = 0;

  // A disabled timer. The callback must not throw.
  virtual std::unique_ptr<Timer> create_timer(std::chrono::milliseconds interval,
                                              std::function<void()> on_timer) = 0;

  // Runs tasks and timers until quit() is called. A task that throws is reported on standard
  // error and the loop goes on.
  virtual void run() = 0;

  // Any thread. Makes run() return after the task or timer in progress; a quit before run()
  // makes it return at once.
  virtual void quit() = 0;

  // Any thread. Whether run() is running its tasks now; a loop that is not would never run a
  // task that waits for it.
  virtual bool running() const { return false; }
};

// Any thread but the loop's. Runs fn on the loop's thread after every task posted before it,
// and waits for it to end. A loop that is not running has no thread to run it on: fn runs on
// the caller's then. A queue that stays full, or a loop busier than time_limit, gives false,
// and fn never runs; once it has begun, it is waited for to its end.
bool run_on_loop(MainLoop& loop, std::function<void()> fn, std::chrono::milliseconds time_limit);

std::unique_ptr<MainLoop> make_main_loop(std::size_t capacity = MainLoop::kMaxQueuedTasks);

}  // namespace hw::platform
