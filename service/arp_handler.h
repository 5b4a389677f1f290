#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "frames/tentry.h"

namespace hw::alerts {
class ActivityLog;
class MailChannel;
class ScriptChannel;
class SyslogChannel;
}  // namespace hw::alerts
namespace hw::hosts {
class HostTable;
class Resolver;
struct HostCounters;
}  // namespace hw::hosts
namespace hw::platform {
class Clock;
class SettingsStore;
struct Settings;
}  // namespace hw::platform

namespace hw::service {

// What the sighting handler works with. Every object must outlive the handler.
struct ArpHandlerContext {
  hosts::HostTable& table;
  hosts::HostCounters& counters;
  std::function<std::string(std::string_view mac)> lookup_vendor;
  const hosts::Resolver& resolver;
  const platform::SettingsStore& settings;
  const platform::Clock& clock;
  const alerts::ActivityLog& log;
  alerts::SyslogChannel& syslog;
  alerts::ScriptChannel& scripts;
  alerts::MailChannel& mail;
};

// Handles ARP sightings on the main thread: refreshes a known station's entry (a changed
// address gets the "(D)" marker, a missing name is looked up) and appends a new one, which is
// announced in the log, to syslog, to new.cmd and by mail as the settings say. Name and vendor
// lookups run without the table's lock.
class ArpEventHandler {
 public:
  explicit ArpEventHandler(ArpHandlerContext context);

  // Takes the sighting (IP, MAC and LastSeen set) and releases it whatever happens. Never
  // throws: a failure is logged as "LogMessage exception: " + the reason.
  void HandleArpEvent(std::unique_ptr<frames::tentry> sighting);

 private:
  void handle_known(const frames::tentry& sighting, std::size_t position,
                    const platform::Settings& settings);
  void handle_new(frames::tentry& sighting, const platform::Settings& settings);
  void announce(const frames::tentry& entry, std::size_t entry_count,
                const platform::Settings& settings);

  ArpHandlerContext c_;
};

}  // namespace hw::service
