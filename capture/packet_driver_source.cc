#include "capture/packet_driver_source.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/ndis5pkt_sniffer.h"
#include "capture/pcap_library.h"
#include "driver/protocol.h"
#include "platform/system_state.h"

namespace hw::capture {
namespace {

using namespace std::chrono_literals;

// The reason Open gives when the adapter could not be bound with its filter, twice.
constexpr const char* kBindFailed = "bind failed!";
// Starts the line written when the unbind at Close fails; the error code follows in decimal.
constexpr const char* kUnbindFailedPrefix = "unbind failed! ";
// Starts the line written when a capture handler throws; the frame is dropped.
constexpr const char* kHandlerExceptionPrefix = "capture handler exception: ";
// Written once when the helper went away while capturing.
constexpr const char* kHelperLost = "packet driver helper ended; starting it again";
// Written once when the helper stopped answering while capturing; it is killed and replaced.
constexpr const char* kHelperHung =
    "packet driver helper did not answer in time; starting it again";

// Installing and binding again after the helper died: the first try at once, the others a
// second apart, so that a helper killed with the machine going down is not fought for long.
constexpr int kRestartTries = 5;
// Written when the helper could not be started and bound again; ends the capture.
const std::string kHelperGaveUp =
    "packet driver lost: capture stopped after " + std::to_string(kRestartTries) + " tries";
// Start the line written when the filter's program could not be made or set; capture then goes
// on with every frame, and the reason follows.
constexpr const char* kProgramNotMadePrefix = "kernel filter not made, every frame is read: ";
constexpr const char* kProgramNotSetPrefix = "kernel filter not set, every frame is read: error ";
// Starts the line written when the reader fails unexpectedly; ends the capture.
constexpr const char* kReaderFailedPrefix = "packet driver reader exception: ";
constexpr std::chrono::seconds kRestartInterval{1};
// The pause after the helper started before the bind, and before the one bind tried again.
constexpr std::chrono::milliseconds kOpenPause = 100ms;

const std::string kDevicePrefix = "\\Device\\";
// The snap length the receive program is compiled with: libpcap's largest, more than any frame.
constexpr int kWholeFrame = 262144;

void write_log(const LogLine& log, std::string_view line) {
  if (!log) return;
  // A sink must not throw; the line of one that does is lost, and capture goes on.
  try {
    log(line);
  } catch (...) {
  }
}

// The sniffer's hooks: each read's time, read once when it comes back, and its frames from the
// read buffer to the capture's handler with that time. The walk hands on at most the record's
// bytes, so the span never reaches past what was read. Both run on the reader thread.
struct ReadHandlers {
  TOnFrame on_frame;
  std::function<void()> on_read;
};

ReadHandlers read_handlers(FrameHandler on_frame, LogLine log) {
  auto seen = std::make_shared<std::chrono::system_clock::time_point>();
  return {.on_frame =
              [on_frame = std::move(on_frame), log = std::move(log), seen](
                  const std::uint8_t* frame, std::uint16_t length, std::uint32_t) {
                if (!on_frame) return;
                // Handlers must not throw; one that does loses its frame, and capture goes on.
                try {
                  on_frame(std::span(frame, length), *seen);
                } catch (const std::exception& e) {
                  write_log(log, std::string(kHandlerExceptionPrefix) + e.what());
                } catch (...) {
                  write_log(log, std::string(kHandlerExceptionPrefix) + "unknown exception");
                }
              },
          .on_read = [seen] { *seen = std::chrono::system_clock::now(); }};
}

// What the helper is asked to bind: the adapter, its packet filter and the receive program
// (none: every frame).
struct Binding {
  std::string device_name;
  std::uint32_t filter = 0;
  std::optional<std::vector<driver::BpfInstruction>> program;
};

// Installs and starts the helper and binds the adapter with the filter, binding once more
// after a pause when that fails (unbound first when only the filter failed: the driver binds
// a handle once), then sets the receive program; a helper that refuses it reads every frame,
// and log says so. None when both binds failed, the helper removed again. Throws what the
// installer throws. Blocks for 200 ms or more.
std::shared_ptr<TNdis5pktSniffer> open_sniffer(const DriverInstaller& installer,
                                               const Binding& binding, const ReadHandlers& handlers,
                                               const LogLine& log,
                                               std::chrono::milliseconds time_limit) {
  auto sniffer =
      std::make_shared<TNdis5pktSniffer>(installer, handlers.on_frame, nullptr, time_limit);
  sniffer->set_OnRead(handlers.on_read);
  std::this_thread::sleep_for(kOpenPause);
  bool opened = sniffer->OpenAdapter(binding.device_name, binding.filter);
  if (!opened) {
    std::this_thread::sleep_for(kOpenPause);
    // A failed unbind leaves the bind below to fail and tell.
    if (sniffer->Bound()) static_cast<void>(sniffer->UnBindAdapter(binding.device_name));
    opened = sniffer->OpenAdapter(binding.device_name, binding.filter);
  }
  if (!opened) {
    sniffer->End();
    return nullptr;
  }
  if (binding.program && !sniffer->SetReceiveProgram(*binding.program)) {
    write_log(log, kProgramNotSetPrefix + std::to_string(sniffer->LastError()));
  }
  return sniffer;
}

// Waits until stop is requested or the time passes.
void pause(const std::stop_token& stop, std::chrono::milliseconds time) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  static_cast<void>(woken.wait_for(lock, stop, time, [] { return false; }));
}

// One capture through the packet driver. Its reader thread runs the sniffer's read loop, and
// when the helper dies or hangs installs it again and binds the adapter again (replacing the
// sniffer), until Close. Counts may be asked from any thread, also while Close runs; the owner
// (one thread at a time) closes it.
class PacketDriverSource final : public CaptureSource {
 public:
  struct Settings {
    std::string adapter_name;
    Binding binding;
    DriverInstaller installer;
    ReadHandlers handlers;
    LogLine log;
    std::chrono::milliseconds time_limit;
  };

  // sniffer has the adapter bound with its filter.
  PacketDriverSource(Settings settings, std::shared_ptr<TNdis5pktSniffer> sniffer)
      : settings_(std::move(settings)),
        sniffer_(std::move(sniffer)),
        reader_([this](std::stop_token stop) { read(stop); }) {}
  ~PacketDriverSource() override { Close(); }

  const std::string& AdapterName() const override { return settings_.adapter_name; }

  // The counts of the whole capture: those the earlier helpers last reported, plus the running
  // helper's (its last reported ones when it does not answer). Frames an earlier helper took in
  // after its last report are not counted.
  std::optional<CaptureCounts> Counts() override {
    if (closed_) return std::nullopt;
    const auto [sniffer, earlier] = current_and_earlier();
    auto counts = sniffer->Statistics();
    if (!counts) counts = sniffer->LastStatistics();
    if (!counts && !earlier) return std::nullopt;
    const DriverStatistics now = counts.value_or(DriverStatistics{});
    const DriverStatistics before = earlier.value_or(DriverStatistics{});
    return CaptureCounts{.received = before.received + now.received,
                         .dropped = before.dropped + now.dropped};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    // The reader is told first, so that an unbind the helper leaves unanswered cannot set it
    // restarting the helper.
    reader_.request_stop();
    const auto sniffer = current();
    sniffer->KeepReading = 0;
    if (!sniffer->UnBindAdapter(settings_.binding.device_name)) {
      write_log(settings_.log, kUnbindFailedPrefix + std::to_string(sniffer->LastError()));
    }
    reader_.join();
    // The reader has gone, and with it every other user of the sniffer.
    current()->End();
  }

 private:
  std::shared_ptr<TNdis5pktSniffer> current() {
    std::scoped_lock lock(sniffer_mutex_);
    return sniffer_;
  }
  std::pair<std::shared_ptr<TNdis5pktSniffer>, std::optional<DriverStatistics>>
  current_and_earlier() {
    std::scoped_lock lock(sniffer_mutex_);
    return {sniffer_, earlier_};
  }

  void read(const std::stop_token& stop) {
    // Nothing may escape the thread: a failure here ends the capture.
    try {
      for (;;) {
        const auto sniffer = current();
        const ReadEnd end = sniffer->ReadPackets(stop);
        if ((end != ReadEnd::kLost && end != ReadEnd::kHung) || stop.stop_requested()) return;
        write_log(settings_.log, end == ReadEnd::kHung ? kHelperHung : kHelperLost);
        // The dead helper's entry and image go before another is installed in their place; a
        // hung one is killed.
        sniffer->End();
        auto restarted = restart(stop);
        if (!restarted) {
          if (!stop.stop_requested()) write_log(settings_.log, kHelperGaveUp);
          return;
        }
        std::scoped_lock lock(sniffer_mutex_);
        // What the lost helper counted stays in the capture's counts.
        if (const auto last = sniffer_->LastStatistics()) {
          DriverStatistics sum = earlier_.value_or(DriverStatistics{});
          sum.received += last->received;
          sum.dropped += last->dropped;
          earlier_ = sum;
        }
        sniffer_ = std::move(restarted);
      }
    } catch (const std::exception& e) {
      write_log(settings_.log, kReaderFailedPrefix + std::string(e.what()));
    } catch (...) {
      write_log(settings_.log, kReaderFailedPrefix + std::string("unknown exception"));
    }
  }

  // The helper installed again with the adapter bound, or none after kRestartTries or when
  // stop was requested first.
  std::shared_ptr<TNdis5pktSniffer> restart(const std::stop_token& stop) {
    for (int attempt = 0; attempt < kRestartTries; ++attempt) {
      if (attempt > 0) pause(stop, kRestartInterval);
      if (stop.stop_requested()) return nullptr;
      try {
        if (auto sniffer = open_sniffer(settings_.installer, settings_.binding, settings_.handlers,
                                        settings_.log, settings_.time_limit)) {
          return sniffer;
        }
      } catch (...) {
        // The install failed: the next try installs again; the give-up line tells the end.
      }
    }
    return nullptr;
  }

  const Settings settings_;
  std::atomic<bool> closed_ = false;
  // Guards sniffer_, which the reader replaces when it restarts the helper, and earlier_, the
  // sum of the counts the replaced helpers last reported.
  std::mutex sniffer_mutex_;
  std::shared_ptr<TNdis5pktSniffer> sniffer_;
  std::optional<DriverStatistics> earlier_;
  std::jthread reader_;  // last, so that it starts once the members above exist
};

class PacketDriverSourceFactory final : public CaptureSourceFactory {
 public:
  PacketDriverSourceFactory(const platform::SystemState& system, DriverInstaller installer,
                            std::chrono::milliseconds time_limit)
      : system_(system), installer_(std::move(installer)), time_limit_(time_limit) {}

  std::vector<CaptureAdapter> Adapters() override {
    std::vector<CaptureAdapter> adapters;
    for (const platform::AdapterInfo& info : system_.EnumerateAdapters()) {
      const TAdapter adapter(info.description, info.name, info.index);
      // The list shows the interface name first, the name a user knows it by.
      const bool plain = adapter.Description.empty() || adapter.Description == adapter.Name;
      adapters.push_back(
          {adapter.Name, plain ? adapter.Name : adapter.Name + " (" + adapter.Description + ")"});
    }
    return adapters;
  }

  Opened Open(const std::string& adapter_name, CaptureOptions options) override {
    PacketDriverSource::Settings settings{
        .adapter_name = adapter_name,
        .binding = {.device_name = kDevicePrefix + adapter_name,
                    .filter = options.promiscuous ? driver::NDIS_PACKET_TYPE_PROMISCUOUS
                                                  : driver::NDIS_PACKET_TYPE_ALL_LOCAL,
                    .program = program(options)},
        .installer = installer_,
        .handlers = read_handlers(std::move(options.on_frame), options.log),
        .log = std::move(options.log),
        .time_limit = time_limit_};
    auto sniffer =
        open_sniffer(installer_, settings.binding, settings.handlers, settings.log, time_limit_);
    if (!sniffer) return {nullptr, kBindFailed};
    return {std::make_unique<PacketDriverSource>(std::move(settings), std::move(sniffer)), ""};
  }

 private:
  // The filter compiled by the capture library, as the libpcap capture compiles it, so that
  // the helper's socket drops what the service would throw away; none without a filter, or
  // when it cannot be compiled (options.log says so).
  static std::optional<std::vector<driver::BpfInstruction>> program(const CaptureOptions& options) {
    if (options.filter.empty()) return std::nullopt;
    std::string error;
    try {
      // The helper indicates whole frames, whatever the snap length: its program keeps them so.
      if (auto code = PcapLibrary::bind().compile(options.filter, kWholeFrame, error)) {
        return code;
      }
    } catch (const PcapLoadError& e) {
      error = e.what();
    }
    write_log(options.log, kProgramNotMadePrefix + error);
    return std::nullopt;
  }

  const platform::SystemState& system_;
  const DriverInstaller installer_;
  const std::chrono::milliseconds time_limit_;
};

}  // namespace

std::unique_ptr<CaptureSourceFactory> make_packet_driver_source_factory(
    const platform::SystemState& system, DriverInstaller installer,
    std::chrono::milliseconds request_time_limit) {
  return std::make_unique<PacketDriverSourceFactory>(system, std::move(installer),
                                                     request_time_limit);
}

}  // namespace hw::capture
