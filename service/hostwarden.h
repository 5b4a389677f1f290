#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "alerts/alert_router.h"
#include "alerts/mail_channel.h"
#include "alerts/script_channel.h"
#include "alerts/syslog_channel.h"
#include "capture/snoop.h"
#include "frames/frame_dispatcher.h"
#include "frames/tentry.h"
#include "hosts/host_table.h"
#include "hosts/resolver.h"
#include "hosts/vendor_list.h"
#include "platform/service_app.h"
#include "service/arp_handler.h"
#include "service/capture_startup.h"
#include "service/config_reader.h"
#include "service/notice_handler.h"
#include "service/settings.h"

namespace hw::alerts {
class ActivityLog;
}
namespace hw::platform {
class Clock;
class MainLoop;
class SystemInfo;
class SystemState;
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

  // What the module is made of. The settings are shared with the alert workers, which may
  // outlive the module; everything else must outlive it.
  struct Context {
    platform::MainLoop& loop;
    std::shared_ptr<SettingsStore> settings;
    const platform::SystemInfo& system;
    const platform::SystemState& system_state;
    const platform::Clock& clock;
    const alerts::ActivityLog& log;
    // Only tests shorten it.
    std::chrono::milliseconds save_interval = kSaveInterval;
  };
  explicit THostwarden(Context context);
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

  hosts::HostTable& HostTable() { return HostTable_; }
  hosts::HostCounters& Counters() { return counters_; }
  hosts::VendorList& VendorPrefixes() { return vendors_; }
  const CaptureStartup& Capture() const { return capture_; }

 private:
  void HandleArpEvent(std::unique_ptr<frames::tentry> record);
  void HandleHsrpEvent(std::unique_ptr<frames::tentry> record);
  void HandleStpEvent(std::unique_ptr<frames::tentry> record);
  void HandleCdpEvent(std::unique_ptr<frames::tentry> record);

  platform::MainLoop& loop_;
  std::shared_ptr<SettingsStore> settings_;
  const platform::Clock& clock_;
  const alerts::ActivityLog& log_;
  ConfigReader config_;

  hosts::HostTable HostTable_;
  hosts::HostCounters counters_;
  hosts::VendorList vendors_;
  std::unique_ptr<hosts::Resolver> resolver_;
  alerts::SyslogChannel IdSysLog1;
  alerts::ScriptChannel scripts_;
  alerts::MailChannel mail_;
  alerts::AlertRouter alerts_;
  ArpEventHandler arp_handler_;
  NoticeHandler notices_;

  std::unique_ptr<platform::Timer> timer1_;
  std::unique_ptr<EventWindow> event_window_;
  std::unique_ptr<frames::FrameDispatcher> dispatcher_;
  CaptureStartup capture_;
};

}  // namespace hw::service
