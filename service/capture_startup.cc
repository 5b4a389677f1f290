#include "service/capture_startup.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <string_view>

#include "alerts/activity_log.h"
#include "hosts/host_table_store.h"
#include "hosts/vendor_list.h"
#include "platform/clock.h"
#include "platform/service_app.h"
#include "platform/system_info.h"
#include "platform/system_state.h"

namespace hw::service {
namespace {

constexpr std::string_view kStartFailed = "start_ exception: ";
// Starts the line each open capture writes at stop: the adapter's name and its counts follow.
constexpr std::string_view kCaptureStatistics = "capture statistics ";

// The interface name without the capture library's device prefix, in any letter case.
std::string without_device_prefix(std::string name) {
  constexpr std::string_view kPrefix = "\\Device\\NPF_";
  for (std::size_t at = 0; at + kPrefix.size() <= name.size();) {
    const bool match =
        std::equal(kPrefix.begin(), kPrefix.end(), name.begin() + at, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        });
    if (match) {
      name.erase(at, kPrefix.size());
    } else {
      ++at;
    }
  }
  return name;
}

}  // namespace

CaptureStartup::CaptureStartup(CaptureContext context) : c_(std::move(context)) {}

CaptureStartup::~CaptureStartup() { StopCapture(); }

void CaptureStartup::stop(platform::ServiceThread& thread, std::string_view reason) {
  c_.log.WriteLog(reason);
  thread.fail_start(std::string(reason));
}

void CaptureStartup::InitCapture(platform::ServiceThread& thread) {
  const auto settings = c_.settings.get();
  c_.log.WriteLog("init_");
  c_.statistics.ServiceStartTime = c_.clock.now();
  c_.statistics.LinkSpeed = 0;
  c_.statistics.counters.ArpEventCount = 0;
  c_.statistics.counters.NewHostCount = 0;
  c_.statistics.DailyMark = platform::GetUptimeMs() / 1000;

  if (!c_.system.IsOnline()) return stop(thread, "IsOnline: False...Stopping");
  if (c_.system.GetWindowsBootMode() != 0) {
    return stop(thread, "GetWindowsBootMode: SafeMode...Stopping");
  }
  if (settings->capture_mode == 1) {
    return stop(thread, "You need to use a layer 2 capture mode...Stopping");
  }

  c_.store.Load(settings->program_dir, settings->version_text, settings->arp_maxdays,
                settings->learn_vlan);

  adapters_.clear();
  factory_.reset();
  // Both modes filter with the same program: libpcap's own in mode 0, the packet driver's
  // helper's socket in mode 3.
  capture_filter_ = "broadcast or multicast or arp or rarp";
  if (settings->capture_hsrp) capture_filter_ += " or (udp and port 1985)";
  if (settings->capture_stp) capture_filter_ += " or stp";
  if (settings->capture_cdp) capture_filter_ += " or ether dst 01:00:0C:CC:CC:CC";
  // Broadcast DHCP and multicast neighbour discovery pass already; these add the unicast ones
  // a promiscuous capture sees (a renewal, a solicited advertisement).
  const std::string dhcp = "(udp src port 68 and udp dst port 67)";
  const std::string ndp = "(icmp6 and ip6[40] >= 134 and ip6[40] <= 136)";
  if (settings->learn_dhcp) capture_filter_ += " or " + dhcp;
  if (settings->learn_ipv6) capture_filter_ += " or " + ndp;
  if (settings->learn_vlan) {
    // Last: "vlan" moves the offsets of everything after it.
    std::string tagged = "arp or rarp";
    if (settings->learn_dhcp) tagged += " or " + dhcp;
    if (settings->learn_ipv6) tagged += " or " + ndp;
    capture_filter_ += " or (vlan and (" + tagged + "))";
  }
  if (settings->capture_mode == 0) {
    c_.log.WriteLog("mode_layer=mode_snoop");
    factory_ = c_.capture_mode(0);
    // A capture library that cannot be loaded leaves the service run from here.
    if (factory_) adapters_ = factory_->Adapters();
  } else if (settings->capture_mode == 3) {
    c_.log.WriteLog("mode_layer=mode_ndis5pkt");
    factory_ = c_.capture_mode(3);
    if (factory_) adapters_ = factory_->Adapters();
  }
  if (adapters_.empty()) return stop(thread, "no adapters found");
  c_.log.WriteLog("found adapters (index->description)");
  for (std::size_t i = 0; i < adapters_.size(); ++i) {
    c_.log.WriteLog(std::to_string(i) + "->" + adapters_[i].description);
  }
}

std::unique_ptr<capture::CaptureSource> CaptureStartup::open_source(
    platform::ServiceThread& thread, const std::string& name, capture::CaptureOptions options) {
  options.on_frame = c_.on_frame;
  options.log = [this](std::string_view line) { c_.log.WriteLogOrDrop(line); };
  capture::CaptureSourceFactory::Opened opened;
  try {
    opened = factory_->Open(name, std::move(options));
  } catch (const std::exception& e) {
    stop(thread, std::string(kStartFailed) + e.what());
    return nullptr;
  }
  if (!opened.source) stop(thread, opened.error);
  return std::move(opened.source);
}

bool CaptureStartup::open_capture(platform::ServiceThread& thread, std::int32_t adapter_index,
                                  bool first) {
  // An index past the list names no adapter; opening it fails with the capture's own reason.
  const auto i = static_cast<std::size_t>(adapter_index);
  const std::string name = i < adapters_.size() ? adapters_[i].name : "";
  c_.log.WriteLog("adapter name: " + name);
  c_.log.WriteLog("filter:" + capture_filter_);
  if (first) capture_adapter_name_ = without_device_prefix(name);
  auto source = open_source(thread, name,
                            {.filter = capture_filter_,
                             .snap_len = 1600,
                             .promiscuous = true,
                             .read_time_out = std::chrono::milliseconds(100),
                             .on_frame = {},
                             .log = {}});
  if (!source) return false;
  std::scoped_lock lock(sources_mutex_);
  sources_.push_back(std::move(source));
  return true;
}

bool CaptureStartup::open_driver_capture(platform::ServiceThread& thread,
                                         std::int32_t adapter_index, bool promiscuous) {
  // The packet driver binds exactly one adapter of the list: any other number is an error.
  if (adapter_index < 0 || static_cast<std::size_t>(adapter_index) >= adapters_.size()) {
    stop(thread, std::string(kStartFailed) + "List index out of bounds (" +
                     std::to_string(adapter_index) + ")");
    return false;
  }
  const std::string& name = adapters_[static_cast<std::size_t>(adapter_index)].name;
  auto source = open_source(
      thread, name,
      {.filter = capture_filter_, .promiscuous = promiscuous, .on_frame = {}, .log = {}});
  if (!source) return false;
  c_.log.WriteLog("adapter name: " + name);
  capture_adapter_name_ = name;
  std::scoped_lock lock(sources_mutex_);
  sources_.push_back(std::move(source));
  return true;
}

void CaptureStartup::StartCapture(platform::ServiceThread& thread, std::int32_t adapter_index) {
  const auto settings = c_.settings.get();
  c_.log.WriteLog("start_");
  c_.log.WriteLog("adapter index: " + std::to_string(adapter_index));
  c_.vendors.LoadVendorPrefixes([this](std::string_view line) { c_.log.WriteLogOrDrop(line); });

  if (settings->capture_mode == 3) {
    if (!open_driver_capture(thread, adapter_index, settings->capture_promisc)) return;
  } else if (factory_) {
    if (adapter_index >= 0) {
      if (!open_capture(thread, adapter_index, true)) return;
    } else if (adapter_index == -1) {
      for (std::size_t i = 0; i < adapters_.size(); ++i) {
        if (!open_capture(thread, static_cast<std::int32_t>(i), capture_adapter_name_.empty())) {
          return;
        }
      }
    }
    // Below -1: the service runs without capture.
  }

  c_.store.StartSaving();
  if (c_.start_tail) {
    c_.start_tail(thread, *settings);
    if (thread.terminated()) return;
  }
  c_.log.WriteLog("started");
}

std::vector<CaptureStartup::OpenCapture> CaptureStartup::CaptureCounts() {
  // Asked outside the lock: a helper may take its time limit to answer, and the stop must not
  // wait behind that.
  std::vector<std::shared_ptr<capture::CaptureSource>> sources;
  {
    std::scoped_lock lock(sources_mutex_);
    sources = sources_;
  }
  std::vector<OpenCapture> open;
  for (const auto& source : sources) {
    if (const auto counts = source->Counts()) open.push_back({source->AdapterName(), *counts});
  }
  return open;
}

void CaptureStartup::StopCapture() {
  std::vector<std::shared_ptr<capture::CaptureSource>> sources;
  {
    std::scoped_lock lock(sources_mutex_);
    sources.swap(sources_);
  }
  for (const auto& source : sources) {
    // Read before the close: the counts go with the capture. A loss during a stall shows here.
    if (const auto counts = source->Counts()) {
      c_.log.WriteLogOrDrop(std::string(kCaptureStatistics) + source->AdapterName() +
                            ": received " + std::to_string(counts->received) + ", dropped " +
                            std::to_string(counts->dropped) + ", dropped by the interface " +
                            std::to_string(counts->dropped_by_interface));
    }
    source->Close();
  }
}

}  // namespace hw::service
