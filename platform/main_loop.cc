/*
 * Implements MainLoop as a mutex-guarded deque of tasks plus a list of timer pointers, serviced by
 * whichever thread calls run(). post appends a task while the queue is below capacity_ and wakes
 * the loop. On each pass run takes a due timer first, else the oldest task, else waits on wake_
 * until the earliest due time or a notification. Timers add themselves to the loop's list when
 * constructed and remove themselves when destroyed; set_enabled only changes next_due_ and wakes
 * the loop. run_on_loop shares a Call record with its task, so a caller that times out can mark
 * the task abandoned.
 */
#include "platform/main_loop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace hw::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Declared ahead because LoopTimer keeps a reference to its loop.
class LinuxMainLoop;

class LoopTimer final : public Timer {
 public:
  LoopTimer(LinuxMainLoop& loop, std::chrono::milliseconds interval,
            std::function<void()> on_timer);
  // Removes itself from timers_ under the loop's mutex, so later scans no longer see it.
  ~LoopTimer() override;
  void set_enabled(bool enabled) override;
  bool enabled() const override;

 private:
  friend class LinuxMainLoop;
  LinuxMainLoop& loop_;
  const std::chrono::milliseconds interval_;
  const std::function<void()> on_timer_;
  // Guarded by the loop's mutex.
  std::optional<Clock::time_point> next_due_;
};

class LinuxMainLoop final : public MainLoop {
 public:
  explicit LinuxMainLoop(std::size_t capacity) : capacity_(capacity) {}

  bool post(std::unique_ptr<Task> task) override {
    {
      std::scoped_lock lock(mutex_);
      // A capacity of 0 refuses every post.
      if (tasks_.size() < capacity_) {
        tasks_.push_back(std::move(task));
        wake_.notify_one();
        return true;
      }
    }
    // Relaxed ordering is enough: the value is a standalone counter, read without the mutex.
    refused_.fetch_add(1, std::memory_order_relaxed);
    task.reset();  // released outside the lock: a payload's destructor may do real work
    return false;
  }

  std::size_t capacity() const override { return capacity_; }

  std::uint64_t refused_posts() const override { return refused_.load(std::memory_order_relaxed); }

  std::unique_ptr<Timer> create_timer(std::chrono::milliseconds interval,
                                      std::function<void()> on_timer) override {
    return std::make_unique<LoopTimer>(*this, interval, std::move(on_timer));
  }

  void run() override {
    std::unique_lock lock(mutex_);
    // If quit() came before run(), running_ stays false and the loop body never runs.
    running_ = !quit_;
    while (!quit_) {
      // A due timer goes before waiting tasks, so a flood of posts cannot starve it.
      if (LoopTimer* timer = due_timer(Clock::now())) {
        // Example: with a 100 ms interval and a callback that runs from 0 to 250 ms, the timer is
        // next due at 350 ms.
        const Clock::time_point scheduled = Clock::now() + timer->interval_;
        timer->next_due_ = scheduled;
        const auto& callback = timer->on_timer_;
        // The lock is released around the callback, so it may post tasks or enable and disable
        // timers, this one included.
        lock.unlock();
        callback();
        lock.lock();
        // The interval counts from the callback's end, so a callback that outlasts it still
        // leaves room for the tasks waiting meanwhile. A timer the callback disabled or
        // re-enabled keeps what it was given.
        if (timer->next_due_ == scheduled) timer->next_due_ = Clock::now() + timer->interval_;
        continue;
      }
      if (!tasks_.empty()) {
        std::unique_ptr<Task> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        run_guarded(*task);
        // The task is destroyed before the lock is taken again, so its payload's destructor also
        // runs unlocked.
        task.reset();
        lock.lock();
        continue;
      }
      if (const auto next = earliest_due()) {
        // A notification or a spurious wake just starts the next pass, which checks everything
        // again.
        wake_.wait_until(lock, *next);
      } else {
        wake_.wait(lock);
      }
    }
    running_ = false;
  }

  void quit() override {
    std::scoped_lock lock(mutex_);
    quit_ = true;
    // quit_ is never cleared, so a later run() returns at once.
    wake_.notify_one();
  }

  bool running() const override {
    std::scoped_lock lock(mutex_);
    return running_;
  }

 private:
  friend class LoopTimer;

  static void run_guarded(Task& task) {
    try {
      task.run();
    } catch (const std::exception& e) {
      std::cerr << "hostwarden: unhandled failure in a main-loop task: " << e.what() << '\n';
    } catch (...) {
      std::cerr << "hostwarden: unhandled failure in a main-loop task\n";
    }
  }

  // Returns the first due timer in registration order, not the most overdue one; run handles one
  // timer per pass.
  LoopTimer* due_timer(Clock::time_point now) const {
    for (LoopTimer* t : timers_) {
      if (t->next_due_ && *t->next_due_ <= now) return t;
    }
    return nullptr;
  }

  std::optional<Clock::time_point> earliest_due() const {
    std::optional<Clock::time_point> earliest;
    for (const LoopTimer* t : timers_) {
      if (t->next_due_ && (!earliest || *t->next_due_ < *earliest)) earliest = t->next_due_;
    }
    return earliest;
  }

  const std::size_t capacity_;
  // Guards tasks_, timers_ (and each timer's next_due_), quit_ and running_.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Task>> tasks_;
  std::vector<LoopTimer*> timers_;
  bool quit_ = false;
  bool running_ = false;
  std::atomic<std::uint64_t> refused_{0};
};

LoopTimer::LoopTimer(LinuxMainLoop& loop, std::chrono::milliseconds interval,
                     std::function<void()> on_timer)
    : loop_(loop), interval_(interval), on_timer_(std::move(on_timer)) {
  std::scoped_lock lock(loop_.mutex_);
  // Starts out disabled, because next_due_ is empty.
  loop_.timers_.push_back(this);
}

LoopTimer::~LoopTimer() {
  std::scoped_lock lock(loop_.mutex_);
  std::erase(loop_.timers_, this);
}

void LoopTimer::set_enabled(bool enabled) {
  std::scoped_lock lock(loop_.mutex_);
  // Enabling a timer that is already enabled does not push its due time back.
  if (enabled == next_due_.has_value()) return;
  if (enabled) {
    next_due_ = Clock::now() + interval_;
  } else {
    next_due_.reset();
  }
  // Wakes a run() that is waiting with no deadline, or a later one, so it recomputes when to wake.
  loop_.wake_.notify_one();
}

bool LoopTimer::enabled() const {
  std::scoped_lock lock(loop_.mutex_);
  return next_due_.has_value();
}

}  // namespace

std::unique_ptr<MainLoop> make_main_loop(std::size_t capacity) {
  return std::make_unique<LinuxMainLoop>(capacity);
}

bool run_on_loop(MainLoop& loop, std::function<void()> fn, std::chrono::milliseconds time_limit) {
  // On the caller's thread, fn's exceptions reach the caller.
  if (!loop.running()) {
    fn();
    return true;
  }
  // Shared with the task, which may outlive a caller that gave up on it.
  struct Call {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> fn;
    bool started = false;
    bool ended = false;
    bool abandoned = false;
  };
  const auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  // One deadline covers both retrying the post and waiting for the task to start.
  const auto deadline = Clock::now() + time_limit;
  const auto task = [call] {
    {
      std::scoped_lock lock(call->mutex);
      // abandoned is set under the same mutex, so either the task starts or the caller gives up,
      // never both.
      if (call->abandoned) return;
      call->started = true;
    }
    // Whatever happens in fn, the caller must not wait for ever.
    struct End {
      Call& c;
      ~End() {
        std::scoped_lock lock(c.mutex);
        c.ended = true;
        c.changed.notify_all();
      }
    } end{*call};
    // If fn throws, End still sets ended before the exception reaches run_guarded.
    call->fn();
  };
  // A full queue drains quickly; keep trying until the time is up.
  while (!loop.post(make_task(task))) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::unique_lock lock(call->mutex);
  // No notification marks the start, so this wait ends when fn finishes or at the deadline; if fn
  // has started by then, the predicate's last check still returns true.
  if (!call->changed.wait_until(lock, deadline, [&] { return call->started; })) {
    call->abandoned = true;
    return false;
  }
  // Once fn has started, there is no time limit.
  call->changed.wait(lock, [&] { return call->ended; });
  return true;
}

}  // namespace hw::platform
