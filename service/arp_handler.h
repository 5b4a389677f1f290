#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "frames/tentry.h"
#include "service/settings.h"

namespace hw::alerts {
class ActivityLog;
class AlertRouter;
}  // namespace hw::alerts
namespace hw::hosts {
class HostTable;
class Resolver;
struct HostCounters;
}  // namespace hw::hosts
namespace hw::platform {
class Clock;
}  // namespace hw::platform

namespace hw::service {

// What the sighting handler works with. Every object must outlive the handler.
struct ArpHandlerContext {
  hosts::HostTable& table;
  hosts::HostCounters& counters;
  std::function<std::string(std::string_view mac)> lookup_vendor;
  const hosts::Resolver& resolver;
  const SettingsStore& settings;
  const platform::Clock& clock;
  const alerts::ActivityLog& log;
  alerts::AlertRouter& alerts;
};

// Handles ARP sightings on the main thread: refreshes a known station's entry (a changed
// address gets the "(D)" marker, a missing name is looked up) and appends a new one, which is
// announced through the alert router: the log, syslog, new.cmd and mail, as the settings say. Name
// and vendor lookups run without the table's lock.
class ArpEventHandler {
 public:
  explicit ArpEventHandler(ArpHandlerContext context);

  // Takes the sighting (IP, MAC and LastSeen set) and releases it whatever happens. Never
  // throws: a failure is logged as "LogMessage exception: " + the reason.
  void HandleArpEvent(std::unique_ptr<frames::tentry> sighting);

 private:
  void handle_known(const frames::tentry& sighting, std::size_t position, const Settings& settings);
  void handle_new(frames::tentry& sighting, const Settings& settings);
  void announce(const frames::tentry& entry, std::size_t entry_count, const Settings& settings);

  ArpHandlerContext c_;
};

}  // namespace hw::service
