#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "capture/snoop.h"
#include "frames/frame_dispatcher.h"
#include "frames/tentry.h"
#include "platform/service_app.h"
#include "service/config_reader.h"

namespace hw::alerts {
class ActivityLog;
}
namespace hw::platform {
class Clock;
class MainLoop;
class SettingsStore;
class SystemInfo;
class Timer;
}  // namespace hw::platform

namespace hw::service {

class EventWindow;

// The service module: its event window, the save timer Timer1, the service run
// (ServiceExecute) and its stop sequence. Created and destroyed on the main thread, where the
// event handlers and Timer1Timer run; ServiceExecute runs on the service thread. The loop,
// settings, system facts and log must outlive the module.
class THostwarden final : public platform::ServiceModule {
 public:
  static constexpr std::chrono::milliseconds kSaveInterval{30'000};

  THostwarden(platform::MainLoop& loop, platform::SettingsStore& settings,
              const platform::SystemInfo& system, const platform::Clock& clock,
              const alerts::ActivityLog& log);
  ~THostwarden() override;

  // Creates the event window and the frame dispatcher that posts to it; ServiceDestroy
  // releases them.
  void ServiceCreate();
  void ServiceDestroy();

  void ServiceExecute(platform::ServiceThread& thread) override;
  // Re-reads the configuration; a failure is logged and the service goes on.
  void ServiceReload() override;
  void StopService(std::int32_t adapter_index);

  // Main thread. Routes the four frame events to their handlers; any other message is ignored.
  void EventWindowProc(std::uint32_t message, std::unique_ptr<frames::tentry> record);
  void Timer1Timer();

  // The pcap components' capture handler, on their reader threads: hands the frame to the
  // dispatcher with its wire length, but never more than the bytes captured.
  void HandleSnoopCapture(const capture::PCAP_PKTHDR* header,
                          const capture::ETHERNET_HDR* frame) const;

  // Where capture posts its frame events; valid between ServiceCreate and ServiceDestroy.
  frames::EventPoster& event_window();
  platform::Timer& Timer1() { return *timer1_; }

 private:
  void HandleArpEvent(std::unique_ptr<frames::tentry> record);
  void HandleHsrpEvent(std::unique_ptr<frames::tentry> record);
  void HandleStpEvent(std::unique_ptr<frames::tentry> record);
  void HandleCdpEvent(std::unique_ptr<frames::tentry> record);

  platform::MainLoop& loop_;
  platform::SettingsStore& settings_;
  const platform::Clock& clock_;
  const alerts::ActivityLog& log_;
  ConfigReader config_;
  std::unique_ptr<platform::Timer> timer1_;
  std::unique_ptr<EventWindow> event_window_;
  std::unique_ptr<frames::FrameDispatcher> dispatcher_;
};

}  // namespace hw::service
