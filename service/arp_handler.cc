#include "service/arp_handler.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>

#include "alerts/activity_log.h"
#include "alerts/alert_router.h"
#include "hosts/host_table.h"
#include "hosts/name_lookups.h"
#include "platform/clock.h"
#include "platform/time_text.h"

namespace hw::service {
namespace {

constexpr std::string_view kHandlerFailed = "LogMessage exception: ";
constexpr std::string_view kUnknownName = "unknown ip";
constexpr std::string_view kChangedMarker = "(D)";

// The address without any "(D)" marker, in whatever letter case.
std::string without_marker(std::string ip) {
  for (std::size_t at = 0; (at = ip.find('(', at)) != std::string::npos;) {
    if (ip.size() - at >= 3 && std::toupper(static_cast<unsigned char>(ip[at + 1])) == 'D' &&
        ip[at + 2] == ')') {
      ip.erase(at, 3);
    } else {
      ++at;
    }
  }
  return ip;
}

}  // namespace

ArpEventHandler::ArpEventHandler(ArpHandlerContext context) : c_(std::move(context)) {}

void ArpEventHandler::HandleArpEvent(std::unique_ptr<frames::tentry> sighting) {
  try {
    c_.counters.ArpEventCount.fetch_add(1, std::memory_order_relaxed);
    // One snapshot for the whole event, taken before the table's lock: the two locks are never
    // held together, and a re-read in the middle cannot mix old and new values.
    const auto settings = c_.settings.get();
    std::optional<std::size_t> position;
    {
      auto locked = c_.table.lock();
      position = locked.find(sighting->MAC);
    }
    if (position) {
      handle_known(*sighting, *position, settings);
    } else {
      handle_new(*sighting, settings);
    }
  } catch (const std::exception& e) {
    c_.log.WriteLogOrDrop(std::string(kHandlerFailed) + e.what());
  }
}

bool ArpEventHandler::start_lookup(const std::string& mac) {
  std::scoped_lock lock(lookups_mutex_);
  return looking_up_.insert(mac).second;
}

void ArpEventHandler::end_lookup(const std::string& mac) {
  std::scoped_lock lock(lookups_mutex_);
  looking_up_.erase(mac);
}

void ArpEventHandler::handle_known(const frames::tentry& sighting, std::size_t position,
                                   const std::shared_ptr<const Settings>& settings) {
  Lookup lookup = Lookup::kNone;
  {
    auto locked = c_.table.lock();
    auto entry = locked.at(position);
    if (entry.MAC() != sighting.MAC) return;  // deleted meanwhile by a web command
    entry.set_LastSeen(sighting.LastSeen);
    const std::string previous = without_marker(std::string(entry.IP()));
    if (!previous.empty() && previous != "0.0.0.0" && previous != sighting.IP) {
      entry.set_IP(sighting.IP + std::string(kChangedMarker));
    }
    if (entry.HostName() == kUnknownName && settings->dns_retry) lookup = Lookup::kRetry;
    if (entry.IP().empty() || previous == "0.0.0.0") entry.set_IP(sighting.IP);
    if (entry.HostName().empty()) lookup = Lookup::kMissing;
  }
  // A station whose lookup is under way (a new one, still unnamed) is not asked about twice.
  if (lookup == Lookup::kNone || !start_lookup(sighting.MAC)) return;
  c_.lookups.lookup(sighting.IP, [this, mac = sighting.MAC, position, lookup](std::string name) {
    name_found(mac, position, lookup, std::move(name));
    end_lookup(mac);
  });
}

void ArpEventHandler::name_found(const std::string& mac, std::size_t position, Lookup lookup,
                                 std::string name) {
  auto locked = c_.table.lock();
  auto entry = locked.at(position);
  if (entry.MAC() != mac) return;
  if (lookup == Lookup::kRetry && entry.HostName() == kUnknownName) {
    // A second miss ends the retries for this entry.
    entry.set_HostName(name == kUnknownName ? std::string(kUnknownName) + "." : name);
  } else if (lookup == Lookup::kMissing && entry.HostName().empty()) {
    entry.set_HostName(name);
  }
}

void ArpEventHandler::handle_new(frames::tentry& sighting,
                                 const std::shared_ptr<const Settings>& settings) {
  c_.counters.NewHostCount.fetch_add(1, std::memory_order_relaxed);
  sighting.Vendor = c_.lookup_vendor(sighting.MAC);

  frames::tentry entry{.IP = sighting.IP,
                       .MAC = sighting.MAC,
                       .Vendor = sighting.Vendor,
                       .LastSeen = sighting.LastSeen,
                       .HostName = sighting.HostName};
  std::size_t position = 0;
  std::size_t entry_count = 0;
  {
    auto locked = c_.table.lock();
    position = locked.append(entry);
    entry_count = locked.size();
  }
  if (!settings->dns || !start_lookup(entry.MAC)) return announce(entry, entry_count, *settings);
  std::string ip = entry.IP;  // before the entry moves into the callback
  c_.lookups.lookup(std::move(ip), [this, entry = std::move(entry), position, entry_count,
                                    settings](std::string name) mutable {
    name_found(entry.MAC, position, Lookup::kMissing, name);
    end_lookup(entry.MAC);
    // Announced with the name found, as it was sighted, even if deleted meanwhile.
    entry.HostName = std::move(name);
    try {
      announce(entry, entry_count, *settings);
    } catch (const std::exception& e) {
      c_.log.WriteLogOrDrop(std::string(kHandlerFailed) + e.what());
    }
  });
}

void ArpEventHandler::announce(const frames::tentry& entry, std::size_t entry_count,
                               const Settings& settings) {
  // Only what an enabled channel carries is built: in a storm of new stations each string
  // costs.
  alerts::Alert alert{.log_text = "new entry added. (" + std::to_string(entry_count) + ") " +
                                  entry.MAC + " - " + entry.IP,
                      .syslog_text = {},
                      .mail_subject_lead = {},
                      .mail_subject_tag = " [New Host]",
                      .mail_body = {},
                      .new_host = std::nullopt};
  if (settings.syslog) {
    alert.syslog_text = "new entry added: " + entry.MAC + " (" + entry.Vendor + ") " + " _ " +
                        entry.IP + " (" + entry.HostName + ")";
  }
  if (settings.mail_start) {
    alert.mail_body = "Detected new host at " + platform::time_text(c_.clock.now()) +
                      "\r\n\r\nIP Address:" + entry.IP + "\r\nHostname:" + entry.HostName +
                      "\r\nEthernet Address:" + entry.MAC + "\r\nEthernet Vendor:" + entry.Vendor;
  }
  if (settings.script_new) alert.new_host = entry;
  c_.alerts.Send(alert, alert_settings(settings));
}

}  // namespace hw::service
