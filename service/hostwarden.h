#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "alerts/alert_router.h"
#include "alerts/mail_channel.h"
#include "alerts/script_channel.h"
#include "alerts/syslog_channel.h"
#include "alerts/webhook_channel.h"
#include "frames/frame_dispatcher.h"
#include "frames/tentry.h"
#include "hosts/host_table.h"
#include "hosts/host_table_store.h"
#include "hosts/name_lookups.h"
#include "hosts/resolver.h"
#include "hosts/vendor_list.h"
#include "platform/service_app.h"
#include "service/arp_handler.h"
#include "service/capture_startup.h"
#include "service/config_reader.h"
#include "service/connection_monitor.h"
#include "service/history_link.h"
#include "service/monitor.h"
#include "service/notice_handler.h"
#include "service/run_statistics.h"
#include "service/settings.h"
#include "service/web_pages.h"
#include "web/history_pages.h"
#include "web/http_server.h"

namespace hw::alerts {
class ActivityLog;
}
namespace hw::platform {
class AdapterStatistics;
class Clock;
class LinkEvents;
class MainLoop;
class SystemInfo;
class SystemState;
class Timer;
}  // namespace hw::platform
namespace hw::web {
class MachineNames;
}

namespace hw::service {

class EventWindow;

// The service module: its event window, the host table with its file and save timer Timer1,
// the service run (ServiceExecute) and its stop sequence. Created and destroyed on the main
// thread, where the event handlers and Timer1 run; ServiceExecute runs on the service thread.
// The loop, settings, system facts and log must outlive the module.
class THostwarden final : public platform::ServiceModule {
 public:
  static constexpr std::chrono::milliseconds kSaveInterval = hosts::HostTableStore::kSaveInterval;

  // What the stop gives each kind of work left when capture closes, so that every station
  // learned is announced and saved before "stopped", and the stop stays well inside the
  // service manager's 90 s:
  // - the frame events still waiting for the main thread (a full queue drains in well under
  //   a second; the limit only guards against a main thread that has hung);
  static constexpr std::chrono::milliseconds kStopEventsTime{10'000};
  // - name lookups under way (queued ones are answered "unknown ip" at once, which
  //   options/dns_retry can fill in later);
  static constexpr std::chrono::milliseconds kStopLookupTime{1'000};
  // - mails, webhook posts and new.cmd / conflict.cmd runs waiting or under way, together
  //   (the digests still held are sent first).
  // Then the table is saved, and the history writes what waits and its open holdings.
  static constexpr std::chrono::milliseconds kStopAlertsTime{30'000};

  // What the module is made of; everything must outlive it.
  struct Context {
    platform::MainLoop& loop;
    SettingsStore& settings;
    const platform::SystemInfo& system;
    const platform::SystemState& system_state;
    const platform::Clock& clock;
    const alerts::ActivityLog& log;
    // The adapters' counters and link speeds.
    const platform::AdapterStatistics& adapters;
    // The kernel's link events, for options/sensnetwork.
    platform::LinkEvents& link_events;
    // How each capture mode lists adapters and opens captures.
    CaptureModeFactory capture_mode;
    // Only tests shorten it.
    std::chrono::milliseconds save_interval = kSaveInterval;
    // How name lookups run; tests make them answer on the handler's own thread.
    hosts::NameLookups::Options lookups = {};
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
  // Closes capture, lets the main thread handle the events already posted, answers the name
  // lookups still open, gives mails and scripts their time, saves the table (when capture
  // ran), writes the history's last rows and writes "stopped"; then ends the web server, the
  // monitor and the link-state notices. Each wait is bounded by its kStop... time.
  void StopService(std::int32_t adapter_index);

  // Main thread. Routes the four frame events to their handlers; any other message is ignored.
  void EventWindowProc(std::uint32_t message, std::unique_ptr<frames::tentry> record);

  // Where capture posts its frame events; valid between ServiceCreate and ServiceDestroy.
  frames::EventPoster& event_window();

  // The history of this run (and, after it, of the last), for tests.
  HistoryLink& History() { return history_; }

  // Read-only views for the status pages and for tests.
  const platform::Timer& Timer1() const { return store_.Timer1(); }
  const RunStatistics& Statistics() const { return statistics_; }
  // What the web server's command pages show and change.
  web::ServiceCommands& Pages() { return web_pages_; }
  // Positions in the host table, holes included.
  std::size_t HostEntryCount();

 private:
  // Hands a captured frame to the dispatcher; on a capture's reader thread.
  void DispatchCaptured(std::span<const std::uint8_t> frame, capture::FrameSeen seen) const;
  // Frame events lost to a full queue: the event window's and the main loop's.
  std::uint64_t RefusedEvents() const;
  // For "/metrics": the frames the dispatcher handled by kind (none before ServiceCreate), and
  // each alert channel's counts.
  std::vector<web::FrameKindCount> FrameCounts() const;
  std::vector<web::AlertChannelCount> AlertCounts() const;
  // The end of a successful start: the web server when web/start is on (a port that cannot be
  // bound, or a bad web/allow, fails the start), the monitor when options/monitor is on, the
  // link-state notices when options/sensnetwork is on.
  void StartServices(platform::ServiceThread& thread, const Settings& settings);
  bool StartWebServer(platform::ServiceThread& thread, const Settings& settings);
  // Each open capture's counts, for the status page.
  std::vector<web::CaptureLoss> CaptureLosses();

  platform::MainLoop& loop_;
  SettingsStore& settings_;
  const platform::Clock& clock_;
  const alerts::ActivityLog& log_;
  ConfigReader config_;

  hosts::HostTable HostTable_;
  RunStatistics statistics_;
  hosts::VendorList vendors_;
  std::unique_ptr<hosts::Resolver> resolver_;
  alerts::SyslogChannel IdSysLog1;
  alerts::ScriptChannel scripts_;
  alerts::MailChannel mail_;
  alerts::WebhookChannel webhook_;
  // Before the router and the handlers, which record in it.
  HistoryLink history_;
  alerts::AlertRouter alerts_;
  ArpEventHandler arp_handler_;
  // After the handler, so its workers end before the handler and the table they report to.
  hosts::NameLookups lookups_;
  NoticeHandler notices_;
  // The handler of each frame event, by message number.
  std::map<std::uint32_t, std::function<void(std::unique_ptr<frames::tentry>)>> handlers_;

  WebPages web_pages_;
  // The station page and the JSON interface, with the bodies they keep.
  web::StationPages station_pages_{web_pages_};
  // "/history", "/station" and their API, reading the history of the run (or of the last).
  // The link outlives the pages: it is theirs without being owned.
  web::HistoryPages history_pages_{
      web_pages_, clock_,
      std::shared_ptr<const web::HistorySource>(std::shared_ptr<void>(), &history_)};
  const platform::SystemState& system_state_;
  // Whom the web server's Host header may name; made at the first start, outlives WebServer.
  std::unique_ptr<web::MachineNames> machine_names_;
  // The web server while the service runs (service thread only).
  std::unique_ptr<web::THttpd> WebServer;

  hosts::HostTableStore store_;
  std::unique_ptr<EventWindow> event_window_;
  std::unique_ptr<frames::FrameDispatcher> dispatcher_;
  CaptureStartup capture_;
  // Started when options/monitor and options/sensnetwork are on; last, so they end before
  // what they use.
  Monitor monitor_;
  ConnectionMonitor connections_;
  // Writes the addresses the conflict watch refused, once a minute while capture runs; last,
  // so it goes first.
  std::unique_ptr<platform::Timer> unwatched_report_;
  // Sends the digests of minutes that have ended; checks every second while capture runs.
  std::unique_ptr<platform::Timer> digest_timer_;
};

}  // namespace hw::service
