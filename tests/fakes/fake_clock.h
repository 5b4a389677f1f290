#pragma once

#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace hw::fakes {

// A clock that stands still until the test moves it. Another thread (a store's writer) may read
// it while the test moves it.
class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start) : now_(start) {}
  std::chrono::system_clock::time_point now() const override { return now_.load(); }
  void advance(std::chrono::system_clock::duration by) {
    auto now = now_.load();
    while (!now_.compare_exchange_weak(now, now + by)) {
    }
  }

 private:
  std::atomic<std::chrono::system_clock::time_point> now_;
};

}  // namespace hw::fakes
