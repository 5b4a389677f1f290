#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/snoop.h"
#include "service/settings.h"

namespace hw::alerts {
class ActivityLog;
}
namespace hw::hosts {
class HostTable;
class VendorList;
struct HostCounters;
}  // namespace hw::hosts
namespace hw::platform {
class Clock;
class MainLoop;
class ServiceThread;
class SystemState;
class Timer;
}  // namespace hw::platform

namespace hw::service {

// What capture start-up works with. Every object must outlive the start-up object.
struct CaptureContext {
  platform::MainLoop& loop;
  const SettingsStore& settings;
  const platform::SystemState& system;
  const platform::Clock& clock;
  const alerts::ActivityLog& log;
  hosts::HostTable& table;
  hosts::HostCounters& counters;
  hosts::VendorList& vendors;
  platform::Timer& timer1;
  capture::TOnCaptureEvent on_capture;
};

// Brings capture up at the start of a service run and takes it down at its end: checks the
// machine, loads the saved table, builds the filter, lists the adapters, opens the chosen one
// (or all) and starts the save timer. Service thread only; a step that cannot go on logs its
// reason and asks the service thread to stop.
class CaptureStartup {
 public:
  explicit CaptureStartup(CaptureContext context);
  ~CaptureStartup();

  void InitCapture(platform::ServiceThread& thread);
  void StartCapture(platform::ServiceThread& thread, std::int32_t adapter_index);
  // Writes each open pcap component's counts to the log, then closes the components that
  // StartCapture opened and clears their handlers.
  void StopCapture();

  const std::string& CaptureFilter() const { return capture_filter_; }
  const std::string& CaptureAdapterName() const { return capture_adapter_name_; }
  const std::vector<std::string>& AdapterList() const { return adapter_list_; }
  std::chrono::system_clock::time_point ServiceStartTime() const { return service_start_time_; }
  std::uint64_t DailyMark() const { return daily_mark_.load(); }
  std::uint32_t LinkSpeed() const { return link_speed_.load(); }

 private:
  void stop(platform::ServiceThread& thread, std::string_view reason);
  // Opens one pcap component on an adapter; false (after asking for the stop) when it failed.
  bool open_snoop(platform::ServiceThread& thread, std::int32_t adapter_index, bool first);

  CaptureContext c_;
  std::string capture_filter_;
  std::vector<std::string> adapter_list_;
  std::vector<std::unique_ptr<capture::TSnoop>> snoops_;
  std::string capture_adapter_name_;
  std::chrono::system_clock::time_point service_start_time_{};
  std::atomic<std::uint64_t> daily_mark_{0};
  std::atomic<std::uint32_t> link_speed_{0};
};

}  // namespace hw::service
