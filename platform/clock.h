#pragma once

#include <chrono>
#include <memory>

namespace hw::platform {

// The wall clock, behind an interface so that code stamping times can be tested with a fixed
// one. Any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

std::unique_ptr<Clock> make_system_clock();

}  // namespace hw::platform
