#include "service/event_window.h"

#include "platform/main_loop.h"

namespace hw::service {

EventWindow::EventWindow(platform::MainLoop& loop, WindowProc proc)
    : loop_(loop), proc_(std::make_shared<const WindowProc>(std::move(proc))) {}

bool EventWindow::post(std::uint32_t message, std::unique_ptr<frames::tentry> record) {
  return loop_.post(
      platform::make_task([proc = proc_, message, record = std::move(record)]() mutable {
        (*proc)(message, std::move(record));
      }));
}

}  // namespace hw::service
