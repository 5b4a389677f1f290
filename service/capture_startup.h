#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_source.h"
#include "service/run_statistics.h"
#include "service/settings.h"

namespace hw::alerts {
class ActivityLog;
}
namespace hw::hosts {
class HostTableStore;
class VendorList;
}  // namespace hw::hosts
namespace hw::platform {
class Clock;
class ServiceThread;
class SystemState;
}  // namespace hw::platform

namespace hw::service {

// The capture mode's way to list adapters and open captures (capture/mode 0: libpcap), or none
// for a mode this build cannot capture with.
using CaptureModeFactory =
    std::function<std::unique_ptr<capture::CaptureSourceFactory>(std::int32_t mode)>;

// What capture start-up works with. Every object must outlive the start-up object.
struct CaptureContext {
  const SettingsStore& settings;
  const platform::SystemState& system;
  const platform::Clock& clock;
  const alerts::ActivityLog& log;
  hosts::HostTableStore& store;
  hosts::VendorList& vendors;
  RunStatistics& statistics;
  CaptureModeFactory capture_mode;
  // Every captured frame goes here, on the capture's reader thread.
  capture::FrameHandler on_frame;
  // The rest of a successful start (the web server, later the monitor and the link-state
  // notices), before "started" is written; it may fail the start itself.
  std::function<void(platform::ServiceThread&, const Settings&)> start_tail;
};

// Brings capture up at the start of a service run and takes it down at its end: checks the
// machine, loads the saved table, builds the filter, lists the adapters, opens the chosen one
// (or all) and starts the save timer. Service thread only; a step that cannot go on logs its
// reason and fails the start (ServiceThread::fail_start).
class CaptureStartup {
 public:
  explicit CaptureStartup(CaptureContext context);
  ~CaptureStartup();

  void InitCapture(platform::ServiceThread& thread);
  void StartCapture(platform::ServiceThread& thread, std::int32_t adapter_index);
  // Writes each open capture's counts to the log, then closes the captures StartCapture opened.
  void StopCapture();

  // Each open capture's counts so far. Any thread; a capture closing meanwhile may be left
  // out. Blocks while a capture answers (a packet-driver helper: at most its time limit).
  struct OpenCapture {
    std::string adapter_name;
    capture::CaptureCounts counts;
  };
  std::vector<OpenCapture> CaptureCounts();

  const std::string& CaptureFilter() const { return capture_filter_; }
  const std::string& CaptureAdapterName() const { return capture_adapter_name_; }

 private:
  void stop(platform::ServiceThread& thread, std::string_view reason);
  // Opens a capture on the adapter named, with the frame handler and log filled in; none (after
  // failing the start with the reason) when it cannot be opened.
  std::unique_ptr<capture::CaptureSource> open_source(platform::ServiceThread& thread,
                                                      const std::string& name,
                                                      capture::CaptureOptions options);
  // Opens a capture on one adapter of the list; false (after failing the start) when it failed.
  bool open_capture(platform::ServiceThread& thread, std::int32_t adapter_index, bool first);
  // The same through the packet driver (capture/mode 3), which binds one adapter of the list.
  bool open_driver_capture(platform::ServiceThread& thread, std::int32_t adapter_index,
                           bool promiscuous);

  CaptureContext c_;
  std::string capture_filter_;
  std::unique_ptr<capture::CaptureSourceFactory> factory_;
  std::vector<capture::CaptureAdapter> adapters_;
  // Guards sources_ between the service thread and the status page's readers. Shared, so that
  // a reader asking for counts outside the lock keeps the capture it asks alive.
  std::mutex sources_mutex_;
  std::vector<std::shared_ptr<capture::CaptureSource>> sources_;
  std::string capture_adapter_name_;
};

}  // namespace hw::service
