// Frames per second through DispatchFrame on one core, with a consumer thread draining the
// event queue as the main loop does: a realistic mix (mostly broadcasts that match no rule,
// some ARP, a few HSRP, STP and CDP frames), the same with every learning switch on, and ARP
// alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frames/frame_dispatcher.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "service/event_window.h"

namespace {

std::vector<std::uint8_t> hex(const std::string& text, std::size_t pad_to) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  bytes.resize(std::max(bytes.size(), pad_to), 0);
  return bytes;
}

std::vector<std::uint8_t> arp(int station) {
  auto f =
      hex("ffffffffffff0011223344550806000108000604000100112233445"
          "5c0a80114000000000000c0a80101",
          60);
  f[27] = static_cast<std::uint8_t>(station);  // sender MAC's last byte
  f[31] = static_cast<std::uint8_t>(station);  // sender IP's last byte
  return f;
}

const auto kDhcp =
    hex("ffffffffffff001122334455080045000148000000004011000000000000ffffffff"
        "004400430134",
        342);
const auto kNetbios =
    hex("ffffffffffff00112233445508004500004e0000000080110000c0a80114c0a801ff"
        "00890089003a",
        92);
const auto kIpv6Multicast =
    hex("333300000001001122334455"
        "86dd",
        86);
const auto kHsrp =
    hex("01005e000002000c851122330800"
        "4500003000000000011100000a010102e0000002"
        "07c107c1001c0000"
        "00030002001003000001000000000000000000000000",
        62);
const auto kBpdu =
    hex("0180c2000000001a2b3c4d5f0026"
        "42420300000000"
        "01"
        "8000001a2b3c4d5e00000000"
        "8000001a2b3c4d5e8002"
        "0000140002000f00",
        60);
const auto kCdp =
    hex("01000ccccccc000c85112233"
        "0020aaaa0300000c2000",
        60);

// 100 frames: 80 broadcasts and multicasts matching no rule, 16 ARP, 2 HSRP, 1 STP, 1 CDP.
std::vector<std::vector<std::uint8_t>> mix() {
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < 100; ++i) {
    if (i % 6 == 0 && frames.size() < 100) frames.push_back(arp(i));
    const auto& background = i % 3 == 0 ? kDhcp : i % 3 == 1 ? kNetbios : kIpv6Multicast;
    frames.push_back(background);
  }
  frames.resize(96);
  frames.insert(frames.end(), {kHsrp, kHsrp, kBpdu, kCdp});
  return frames;
}

// The dispatcher posting into a real event window, whose main loop runs on another thread and
// releases each record, as a handler would.
class Pipeline {
 public:
  explicit Pipeline(hw::frames::Learning learning = {})
      : loop_(hw::platform::make_main_loop()),
        window_(*loop_, [](std::uint32_t, std::unique_ptr<hw::frames::tentry>) {}),
        clock_(hw::platform::make_system_clock()),
        dispatcher_(window_, *clock_, [](std::string_view) {}),
        consumer_([this] { loop_->run(); }) {
    dispatcher_.set_learning(learning);
  }
  ~Pipeline() {
    loop_->quit();
    consumer_.join();
  }
  const hw::frames::FrameDispatcher& dispatcher() const { return dispatcher_; }

 private:
  std::unique_ptr<hw::platform::MainLoop> loop_;
  hw::service::EventWindow window_;
  std::unique_ptr<hw::platform::Clock> clock_;
  hw::frames::FrameDispatcher dispatcher_;
  std::thread consumer_;
};

void run(benchmark::State& state, const std::vector<std::vector<std::uint8_t>>& frames,
         hw::frames::Learning learning = {}) {
  Pipeline pipeline(learning);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& f = frames[i];
    pipeline.dispatcher().DispatchFrame(f.data(), static_cast<std::uint16_t>(f.size()));
    i = i + 1 == frames.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_DispatchRealisticMix(benchmark::State& state) { run(state, mix()); }
BENCHMARK(BM_DispatchRealisticMix);

// The same mix with DHCP, NDP and 802.1Q tags read: what the three rules cost frames that
// mostly match none of them.
void BM_DispatchRealisticMixLearningAll(benchmark::State& state) {
  run(state, mix(), {.dhcp = true, .ipv6 = true, .vlan = true});
}
BENCHMARK(BM_DispatchRealisticMixLearningAll);

void BM_DispatchArpOnly(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < 100; ++i) frames.push_back(arp(i));
  run(state, frames);
}
BENCHMARK(BM_DispatchArpOnly);

void BM_DispatchNonMatchingBroadcast(benchmark::State& state) { run(state, {kDhcp}); }
BENCHMARK(BM_DispatchNonMatchingBroadcast);

}  // namespace

BENCHMARK_MAIN();
