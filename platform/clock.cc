/*
 * Supplies the real system wall clock behind the Clock interface, so that tests can substitute a
 * fixed one.
 */
#include "platform/clock.h"

namespace hw::platform {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

std::unique_ptr<Clock> make_system_clock() { return std::make_unique<SystemClock>(); }

}  // namespace hw::platform
