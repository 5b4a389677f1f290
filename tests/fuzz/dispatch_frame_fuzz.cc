// Feeds random bytes to the frame dispatcher as frames, once with its defaults and once with
// DHCP, NDP and 802.1Q tags read. Built with clang's libFuzzer and the address and
// undefined-behaviour sanitizers: any read past a frame's end, any crash or any undefined step
// is a finding.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "frames/frame_dispatcher.h"
#include "platform/clock.h"

namespace {

// Takes the posts and drops them, as a full event queue would.
class DroppingPoster final : public hw::frames::EventPoster {
 public:
  bool post(std::uint32_t, std::unique_ptr<hw::frames::tentry> record) override {
    return !record->MAC.empty();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static DroppingPoster window;
  static const auto clock = hw::platform::make_system_clock();
  static const hw::frames::FrameDispatcher as_default(window, *clock, [](std::string_view) {});
  // Every rule read: DHCP, NDP and one 802.1Q tag as well.
  static const auto learning_all = [] {
    auto dispatcher =
        std::make_unique<hw::frames::FrameDispatcher>(window, *clock, [](std::string_view) {});
    dispatcher->set_learning({.dhcp = true, .ipv6 = true, .vlan = true});
    return dispatcher;
  }();
  // Lengths are 16-bit; libFuzzer's buffer is exactly size bytes, so the sanitizer sees
  // every byte past it.
  const auto length = static_cast<std::uint16_t>(size > 0xFFFF ? 0xFFFF : size);
  as_default.DispatchFrame(size == 0 ? nullptr : data, length);
  learning_all->DispatchFrame(size == 0 ? nullptr : data, length);
  return 0;
}
