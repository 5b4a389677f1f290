// The packet driver's frame path: a burst of packet indications from the scripted adapter to a
// reader on its own thread that keeps one 65 536-byte read outstanding, as the service's
// reader does. Reports the frames delivered per second, the frames each read carried and any
// frames dropped at the queue bound.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/ndis5pkt.h"
#include "driver/scripted_adapter.h"

namespace {

using namespace hw::driver;

// One queue's worth: the reader drains each burst before the next, so nothing should drop.
constexpr int kBurstFrames = 4096;
constexpr std::uint32_t kReadBytes = 65536;

// Reads until a read fails (the cancel at the end), counting records and reads.
class Reader {
 public:
  Reader(Driver& driver, FileObject& file) : driver_(driver), file_(file) {
    thread_ = std::thread([this] { run(); });
  }
  ~Reader() {
    stop_ = true;
    while (!exited_) {
      driver_.CancelIo(file_);
      std::this_thread::yield();
    }
    thread_.join();
  }
  std::uint64_t frames() const { return frames_.load(); }
  std::uint64_t reads() const { return reads_.load(); }

 private:
  void run() {
    while (!stop_) {
      std::unique_lock lock(mutex_);
      done_ = false;
      lock.unlock();
      driver_.Read(file_, kReadBytes, [this](NTSTATUS status, std::span<const std::uint8_t> out) {
        std::uint64_t records = 0;
        for (std::size_t at = 0; at + 4 <= out.size(); ++records) {
          at += 4 + wire::get32(&out[at]);
        }
        std::scoped_lock done_lock(mutex_);
        status_ = status;
        records_ = records;
        done_ = true;
        completed_.notify_one();
      });
      lock.lock();
      completed_.wait(lock, [this] { return done_; });
      if (status_ != STATUS_SUCCESS) break;
      frames_ += records_;
      ++reads_;
    }
    exited_ = true;
  }

  Driver& driver_;
  FileObject& file_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> exited_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> reads_{0};
  // Guards the last completion's fields.
  std::mutex mutex_;
  bool done_ = false;
  NTSTATUS status_ = STATUS_SUCCESS;
  std::uint64_t records_ = 0;
  std::condition_variable completed_;
  std::thread thread_;
};

std::uint64_t frames_dropped(Driver& driver, FileObject& file) {
  std::uint64_t dropped = 0;
  driver.DeviceControl(file, IOCTL_NDIS5PKT_GET_STATISTICS, {}, 16,
                       [&](NTSTATUS, std::span<const std::uint8_t> out) {
                         if (out.size() == 16) dropped = wire::get64(&out[8]);
                       });
  return dropped;
}

void BM_IndicationsToReader(benchmark::State& state) {
  const auto frame_bytes = static_cast<std::size_t>(state.range(0));
  ScriptedAdapterLayer ndis;
  ScriptedAdapter& adapter = ndis.add("\\Device\\bench0");
  Driver driver(ndis, [](std::string_view) {});
  auto file = driver.Create();
  const std::string name = "\\Device\\bench0";
  // The name and its zero byte, made at full size at once.
  std::vector<std::uint8_t> input(name.size() + 1, 0);
  std::copy(name.begin(), name.end(), input.begin());
  NTSTATUS bound = STATUS_UNSUCCESSFUL;
  driver.DeviceControl(*file, IOCTL_NDIS5PKT_BIND, input, 0,
                       [&](NTSTATUS status, std::span<const std::uint8_t>) { bound = status; });
  if (bound != STATUS_SUCCESS) {
    state.SkipWithError("bind failed");
    return;
  }
  const std::vector<std::uint8_t> frame(frame_bytes, 0x5A);

  std::uint64_t indicated = 0;
  std::uint64_t frames = 0;
  std::uint64_t reads = 0;
  std::uint64_t dropped = 0;
  {
    Reader reader(driver, *file);
    for (auto _ : state) {
      for (int i = 0; i < kBurstFrames; ++i) adapter.indicate_packet(frame);
      indicated += kBurstFrames;
      // The burst counts once every frame has reached the reader or been dropped.
      while (reader.frames() + frames_dropped(driver, *file) < indicated) {
        std::this_thread::yield();
      }
    }
    frames = reader.frames();
    reads = reader.reads();
    dropped = frames_dropped(driver, *file);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.counters["frames_per_read"] =
      reads == 0 ? 0.0 : static_cast<double>(frames) / static_cast<double>(reads);
  state.counters["dropped_per_burst"] =
      static_cast<double>(dropped) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IndicationsToReader)->Arg(60)->Arg(1514)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
