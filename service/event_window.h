#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "frames/tentry.h"

namespace hw::platform {
class MainLoop;
}

namespace hw::service {

// The hidden event window: frame events posted from any thread are delivered, one at a time
// and in the order posted, to the window procedure on the main thread. The main loop must
// outlive the window.
class EventWindow final : public frames::EventPoster {
 public:
  using WindowProc = std::function<void(std::uint32_t message, std::unique_ptr<frames::tentry>)>;

  EventWindow(platform::MainLoop& loop, WindowProc proc);

  // PostMessage: false when the main loop's queue is full; the record is then released.
  bool post(std::uint32_t message, std::unique_ptr<frames::tentry> record) override;

 private:
  platform::MainLoop& loop_;
  // Shared with the queued tasks, which may still run after a post returned.
  std::shared_ptr<const WindowProc> proc_;
};

}  // namespace hw::service
