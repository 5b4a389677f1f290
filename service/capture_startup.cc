#include "service/capture_startup.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "alerts/activity_log.h"
#include "hosts/host_table.h"
#include "hosts/host_table_file.h"
#include "hosts/vendor_list.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/service_app.h"
#include "platform/system_info.h"
#include "platform/system_state.h"
#include "service/settings.h"

namespace hw::service {
namespace {

constexpr std::string_view kStartFailed = "start_ exception: ";
// Starts the line each open capture writes at stop: the adapter's name and its counts follow.
constexpr std::string_view kCaptureStatistics = "capture statistics ";
constexpr std::string_view kNoPacketDriver =
    "this build has no packet driver (capture/mode=3); use capture/mode=0 (libpcap)";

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
  service_start_time_ = c_.clock.now();
  link_speed_ = 0;
  c_.counters.ArpEventCount = 0;
  c_.counters.NewHostCount = 0;
  daily_mark_ = platform::GetUptimeMs() / 1000;

  if (!c_.system.IsOnline()) return stop(thread, "IsOnline: False...Stopping");
  if (c_.system.GetWindowsBootMode() != 0) {
    return stop(thread, "GetWindowsBootMode: SafeMode...Stopping");
  }
  if (settings->capture_mode == 1) {
    return stop(thread, "You need to use a layer 2 capture mode...Stopping");
  }

  const std::filesystem::path saved =
      std::filesystem::path(settings->program_dir) / "hostwarden.xml";
  // Before the save timer can run: a save in progress would own its temporary file.
  hosts::remove_stale_temporaries(saved);
  if (std::filesystem::exists(saved)) {
    hosts::array_from_xml(c_.table, saved,
                          {.arp_maxdays = settings->arp_maxdays,
                           .clock = c_.clock,
                           .log = [this](std::string_view line) { c_.log.WriteLogOrDrop(line); }});
  }

  adapter_list_.clear();
  if (settings->capture_mode == 0) {
    c_.log.WriteLog("mode_layer=mode_snoop");
    capture_filter_ = "broadcast or multicast or arp or rarp";
    if (settings->capture_hsrp) capture_filter_ += " or (udp and port 1985)";
    if (settings->capture_stp) capture_filter_ += " or stp";
    if (settings->capture_cdp) capture_filter_ += " or ether dst 01:00:0C:CC:CC:CC";
    // A failure to load the capture library leaves the service run from here.
    const capture::TSnoop lister(c_.loop);
    for (std::size_t i = 0; i < lister.AdapterNames().size(); ++i) {
      // Most capture devices on Linux have no description; their name says what they are.
      const std::string& description =
          i < lister.AdapterDescriptions().size() ? lister.AdapterDescriptions()[i] : "";
      adapter_list_.push_back(description.empty() ? lister.AdapterNames()[i] : description);
    }
  } else if (settings->capture_mode == 3) {
    c_.log.WriteLog("mode_layer=mode_ndis5pkt");
    for (const platform::AdapterInfo& a : c_.system.EnumerateAdapters()) {
      adapter_list_.push_back(a.description);
    }
  }
  if (adapter_list_.empty()) return stop(thread, "no adapters found");
  c_.log.WriteLog("found adapters (index->description)");
  for (std::size_t i = 0; i < adapter_list_.size(); ++i) {
    c_.log.WriteLog(std::to_string(i) + "->" + adapter_list_[i]);
  }
}

bool CaptureStartup::open_snoop(platform::ServiceThread& thread, std::int32_t adapter_index,
                                bool first) {
  auto snoop = std::make_unique<capture::TSnoop>(c_.loop);
  snoop->set_Filter(capture_filter_);
  snoop->set_Flags(1);
  snoop->set_ReadTimeOut(std::chrono::milliseconds(100));
  snoop->set_SnapLen(1600);
  snoop->set_ThreadSafe(false);
  snoop->set_AdapterIndex(adapter_index);
  c_.log.WriteLog("adapter name: " + snoop->AdapterName());
  c_.log.WriteLog("filter:" + capture_filter_);
  if (first) capture_adapter_name_ = without_device_prefix(snoop->AdapterName());
  snoop->set_OnCapture(c_.on_capture);
  snoop->set_OnLog([this](std::string_view line) { c_.log.WriteLogOrDrop(line); });
  capture::TSnoop& opened = *snoops_.emplace_back(std::move(snoop));
  try {
    opened.Open();
  } catch (const std::exception& e) {
    stop(thread, std::string(kStartFailed) + e.what());
    return false;
  }
  if (!opened.Active()) {
    stop(thread, opened.LastError());
    return false;
  }
  return true;
}

void CaptureStartup::StartCapture(platform::ServiceThread& thread, std::int32_t adapter_index) {
  const auto settings = c_.settings.get();
  c_.log.WriteLog("start_");
  c_.log.WriteLog("adapter index: " + std::to_string(adapter_index));
  c_.vendors.LoadVendorPrefixes([this](std::string_view line) { c_.log.WriteLogOrDrop(line); });

  if (settings->capture_mode == 3) {
    return stop(thread, std::string(kStartFailed) + std::string(kNoPacketDriver));
  }
  if (settings->capture_mode == 0) {
    if (adapter_index >= 0) {
      if (!open_snoop(thread, adapter_index, true)) return;
    } else if (adapter_index == -1) {
      for (std::size_t i = 0; i < adapter_list_.size(); ++i) {
        if (!open_snoop(thread, static_cast<std::int32_t>(i), capture_adapter_name_.empty())) {
          return;
        }
      }
    }
    // Below -1: the service runs without capture.
  }

  c_.timer1.set_enabled(true);
  // The web server, the monitor thread and the link-state subscription start here once they
  // are built.
  c_.log.WriteLog("started");
}

void CaptureStartup::StopCapture() {
  for (const auto& snoop : snoops_) {
    // Read before the close: the counts go with the handle. A loss during a stall shows here.
    if (const auto counts = snoop->Statistics()) {
      c_.log.WriteLogOrDrop(std::string(kCaptureStatistics) + snoop->AdapterName() + ": received " +
                            std::to_string(counts->received) + ", dropped " +
                            std::to_string(counts->dropped) + ", dropped by the interface " +
                            std::to_string(counts->dropped_by_interface));
    }
    // Closed first: the reader calls the handler until it has ended, so clearing the handler
    // before would race with a frame being delivered.
    snoop->Close();
    snoop->set_OnCapture(nullptr);
  }
  snoops_.clear();
}

}  // namespace hw::service
