#include "capture/pcap_source.h"

#include <algorithm>
#include <set>
#include <shared_mutex>
#include <utility>

#include "capture/snoop.h"
#include "platform/system_state.h"

namespace hw::capture {
namespace {

// One TSnoop, its frames handed on as byte spans clamped to what was captured.
class PcapSource final : public CaptureSource {
 public:
  explicit PcapSource(std::unique_ptr<TSnoop> snoop) : snoop_(std::move(snoop)) {}
  ~PcapSource() override { Close(); }

  const std::string& AdapterName() const override { return snoop_->AdapterName(); }

  std::optional<CaptureCounts> Counts() override {
    // Shared with other askers, not with Close, which frees the reader that answers. The
    // reader answers within one read time-out.
    std::shared_lock lock(closing_mutex_);
    const auto counts = snoop_->Statistics();
    if (!counts) return std::nullopt;
    return CaptureCounts{.received = counts->received,
                         .dropped = counts->dropped,
                         .dropped_by_interface = counts->dropped_by_interface};
  }

  void Close() override {
    std::unique_lock lock(closing_mutex_);
    // Closed first: the reader calls the handler until it has ended, so clearing the handler
    // before would race with a frame being delivered.
    snoop_->Close();
    snoop_->set_OnCapture(nullptr);
  }

 private:
  std::unique_ptr<TSnoop> snoop_;
  // Held shared while the counts are read, exclusively while the capture closes.
  std::shared_mutex closing_mutex_;
};

class PcapSourceFactory final : public CaptureSourceFactory {
 public:
  PcapSourceFactory(platform::MainLoop& loop, const platform::SystemState& system)
      : loop_(loop), system_(system) {}

  std::vector<CaptureAdapter> Adapters() override {
    std::set<std::string> ethernet;
    for (const platform::AdapterInfo& a : system_.EnumerateAdapters()) ethernet.insert(a.name);
    // Throws PcapLoadError when the library does not load.
    const TSnoop lister(loop_);
    std::vector<CaptureAdapter> adapters;
    const auto& names = lister.AdapterNames();
    const auto& descriptions = lister.AdapterDescriptions();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (ethernet.count(names[i]) == 0) continue;
      // Most capture devices on Linux have no description; their name says what they are.
      const std::string description = i < descriptions.size() ? descriptions[i] : "";
      adapters.push_back({names[i], description.empty() ? names[i] : description});
    }
    return adapters;
  }

  Opened Open(const std::string& adapter_name, CaptureOptions options) override {
    auto snoop = std::make_unique<TSnoop>(loop_);
    snoop->set_Filter(std::move(options.filter));
    snoop->set_Flags(options.promiscuous ? 1 : 0);
    snoop->set_ReadTimeOut(options.read_time_out);
    snoop->set_SnapLen(options.snap_len);
    // The frame goes to its handler on the reader thread, not through the main loop.
    snoop->set_ThreadSafe(false);
    snoop->set_AdapterName(adapter_name);
    snoop->set_OnCapture([on_frame = std::move(options.on_frame)](const PCAP_PKTHDR* header,
                                                                  const ETHERNET_HDR* frame) {
      // The wire length can exceed what the snapshot kept; nothing may read past the
      // captured bytes.
      const std::size_t length = std::min(header->len, header->caplen);
      // The kernel stamped it on receipt: no clock to read here.
      FrameSeen seen;
      if (header->ts_sec > 0) {
        seen = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(header->ts_sec) + std::chrono::microseconds(header->ts_usec)));
      }
      on_frame(std::span(reinterpret_cast<const std::uint8_t*>(frame), length), seen);
    });
    snoop->set_OnLog(std::move(options.log));
    snoop->Open();
    if (!snoop->Active()) return {nullptr, snoop->LastError()};
    return {std::make_unique<PcapSource>(std::move(snoop)), ""};
  }

 private:
  platform::MainLoop& loop_;
  const platform::SystemState& system_;
};

}  // namespace

std::unique_ptr<CaptureSourceFactory> make_pcap_source_factory(
    platform::MainLoop& loop, const platform::SystemState& system) {
  return std::make_unique<PcapSourceFactory>(loop, system);
}

}  // namespace hw::capture
