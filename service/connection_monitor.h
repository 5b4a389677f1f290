#pragma once

#include <cstdint>
#include <string_view>

#include "service/settings.h"

namespace hw::alerts {
class AlertRouter;
class ActivityLog;
}  // namespace hw::alerts
namespace hw::platform {
class AdapterStatistics;
class LinkEvents;
struct LinkChange;
class ServiceThread;
}  // namespace hw::platform

namespace hw::service {

// The link speeds of a connection that was made, in bit/s; 0 where unknown. 64 bits, so
// that 10 Gbit/s and faster links fit.
struct ConnectionQuality {
  std::uint64_t out_speed = 0;
  std::uint64_t in_speed = 0;
};

// What connection-state monitoring works with; everything must outlive it.
struct ConnectionContext {
  const SettingsStore& settings;
  const alerts::ActivityLog& log;
  alerts::AlertRouter& alerts;
  platform::LinkEvents& links;
  // For the speed of a link that came up.
  const platform::AdapterStatistics& adapters;
};

// Reports this machine's connections going down and coming back (options/sensnetwork): the log
// line, the same text to syslog without the speeds, and a mail, through the alert router. The
// kernel's link events reach the service thread through its request loop, so they run one at
// a time, between start and stop, and wait while the service is paused.
class ConnectionMonitor {
 public:
  explicit ConnectionMonitor(ConnectionContext context);
  ConnectionMonitor(const ConnectionMonitor&) = delete;
  ConnectionMonitor& operator=(const ConnectionMonitor&) = delete;
  ~ConnectionMonitor();

  // Service thread. A subscription that cannot be made is logged as "start_sensnetwork," + the
  // reason, and the service goes on without it.
  void StartConnectionMonitoring(platform::ServiceThread& thread);
  // Service thread. Ends the subscription, if there is one.
  void StopConnectionMonitoring();

  // "Connection Made: NAME - Speed: OUT / IN" (whole Mbit/s); syslog and mail carry the text
  // without the speeds.
  void ConnectionMade(std::string_view name, const ConnectionQuality& quality);
  // "Connection Lost: NAME"; the mail's subject starts with "Hostwarden@".
  void ConnectionLost(std::string_view name);

 private:
  void on_link_change(const platform::LinkChange& change);

  ConnectionContext c_;
};

}  // namespace hw::service
