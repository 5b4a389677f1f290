#include "service/arp_handler.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <iterator>
#include <optional>

#include "alerts/activity_log.h"
#include "alerts/alert_router.h"
#include "frames/text_forms.h"
#include "history/history_store.h"
#include "hosts/host_table.h"
#include "hosts/name_lookups.h"
#include "hosts/resolver.h"
#include "platform/clock.h"
#include "platform/time_text.h"
#include "service/history_link.h"

namespace hw::service {
namespace {

constexpr std::string_view kHandlerFailed = "LogMessage exception: ";
constexpr std::string_view kChangedMarker = "(D)";
constexpr std::string_view kUnwatched = " addresses not watched for conflicts: too many at once";

// Puts the address first in the station's list with its new time; the least recently seen goes
// when there are too many.
void note_ipv6(frames::StationFacts& facts, const frames::Ipv6Seen& seen) {
  std::erase_if(facts.IPv6,
                [&](const frames::Ipv6Seen& known) { return known.address == seen.address; });
  facts.IPv6.insert(facts.IPv6.begin(), seen);
  if (facts.IPv6.size() > frames::StationFacts::kMaxIpv6) {
    facts.IPv6.resize(frames::StationFacts::kMaxIpv6);
  }
}

// The station as its alerts show it: the name it gave itself where reverse DNS gave none, and
// its newest IPv6 address where it has no IPv4 one yet.
frames::tentry as_alerted(frames::tentry entry) {
  entry.HostName = std::string(hosts::shown_name(entry.HostName, &entry.Facts));
  if (entry.IP.empty() && !entry.Facts.IPv6.empty()) {
    entry.IP = frames::Ipv6ToText(entry.Facts.IPv6.front().address.data());
  }
  return entry;
}

// The lines of the new-station mail for what the station said of itself; none for a station
// learned from ARP alone.
std::string facts_mail_lines(const frames::StationFacts& facts) {
  std::string lines;
  if (!facts.DhcpName.empty()) lines += "\r\nDHCP Name:" + facts.DhcpName;
  if (!facts.VendorClass.empty()) lines += "\r\nVendor Class:" + facts.VendorClass;
  for (const frames::Ipv6Seen& seen : facts.IPv6) {
    lines += "\r\nIPv6 Address:" + frames::Ipv6ToText(seen.address.data());
  }
  if (facts.Vlan != 0) lines += "\r\nVLAN:" + std::to_string(facts.Vlan);
  if (facts.Router) lines += "\r\nRouter:yes";
  return lines;
}

}  // namespace

// A conflict with copies of both stations' entries, taken under the table's lock.
struct ArpEventHandler::ConflictReport {
  hosts::AddressConflict conflict;
  frames::tentry old_station;
  frames::tentry new_station;
  bool old_station_known = false;  // false when its entry was deleted
};

// A sweep with a copy of the sweeping station's entry.
struct ArpEventHandler::SweepReport {
  hosts::AddressSweep sweep;
  frames::tentry station;
};

struct ArpEventHandler::Claimed {
  std::optional<ConflictReport> conflict;
  std::optional<SweepReport> sweep;
};

namespace {

// With the table's lock held: the station at position claims ip (the sighting's, without
// marker); a conflict comes back with the two stations' entries as they are now, a sweep with
// the station's.
template <typename Claimed>
Claimed claim_address(hosts::HostTable::Locked& locked, const std::string& ip, std::size_t position,
                      std::chrono::system_clock::time_point now, const Settings& settings,
                      std::uint16_t vlan) {
  Claimed claimed;
  const hosts::StoredEntry& station = locked.stored(position);
  std::optional<hosts::AddressConflict> conflict =
      locked.claims().claim(ip, station.text(hosts::StoredEntry::kMAC), now,
                            settings.conflict_window, vlan, settings.conflict_per_station);
  if (std::optional<hosts::AddressSweep> sweep = locked.claims().take_sweep()) {
    claimed.sweep.emplace();
    claimed.sweep->sweep = std::move(*sweep);
    claimed.sweep->station = station.unpacked();
  }
  if (!conflict) return claimed;
  auto& report = claimed.conflict.emplace();
  report.conflict = std::move(*conflict);
  report.new_station = station.unpacked();
  if (const auto old = locked.find(report.conflict.old_mac)) {
    report.old_station = locked.stored(*old).unpacked();
    report.old_station_known = true;
  }
  return claimed;
}

}  // namespace

void ArpEventHandler::report_claimed(Claimed claimed, const Settings& settings) {
  if (claimed.conflict) report_conflict(std::move(*claimed.conflict), settings);
  if (claimed.sweep) report_sweep(std::move(*claimed.sweep), settings);
}

ArpEventHandler::ArpEventHandler(ArpHandlerContext context) : c_(std::move(context)) {}

void ArpEventHandler::HandleArpEvent(std::unique_ptr<frames::tentry> sighting) {
  try {
    c_.counters.ArpEventCount.fetch_add(1, std::memory_order_relaxed);
    // One snapshot for the whole event (the batch's, in a batch), taken before the table's
    // lock: the two locks are never held together, and a re-read in the middle cannot mix old
    // and new values.
    const auto settings = batch_settings_ ? batch_settings_ : c_.settings.get();
    const auto now = settings->conflict ? c_.clock.now() : std::chrono::system_clock::time_point{};
    const AddressWatch watch{.now = now, .watched = watches_address(sighting->IP, *settings, now)};
    if (!handle_known(*sighting, settings, watch)) handle_new(*sighting, settings, watch);
  } catch (const std::exception& e) {
    c_.log.WriteLogOrDrop(std::string(kHandlerFailed) + e.what());
  }
}

void ArpEventHandler::BeginBatch() {
  batch_settings_ = c_.settings.get();
  if (c_.history != nullptr) batch_history_ = c_.history->store();
}

void ArpEventHandler::EndBatch() {
  batch_settings_.reset();
  batch_history_.reset();
}

std::shared_ptr<history::HistoryStore> ArpEventHandler::history() {
  if (batch_history_) return batch_history_;
  return c_.history != nullptr ? c_.history->store() : nullptr;
}

void ArpEventHandler::remember_sighting(const std::string& mac, const std::string& ip,
                                        std::uint16_t vlan) {
  // An address probe (0.0.0.0) holds nothing.
  if (ip.empty() || ip == "0.0.0.0") return;
  const history::Sighting sighting{.mac = mac, .ip = ip, .vlan = vlan, .at = c_.clock.now()};
  // In a batch, the batch's store, without a count of its owners for each sighting.
  if (batch_history_) {
    batch_history_->Seen(sighting);
  } else if (const auto store = history()) {
    store->Seen(sighting);
  }
}

void ArpEventHandler::remember_change(const std::string& mac, const std::string& from,
                                      const std::string& to) {
  if (const auto store = history()) {
    store->Raised({.time = c_.clock.now(),
                   .kind = "changed",
                   .mac = mac,
                   .ip = to,
                   .text = "address changed: " + mac + " from " + from + " to " + to});
  }
}

void ArpEventHandler::remember_name(const std::string& mac, std::string_view source,
                                    const std::string& name) {
  // Lookup workers call this too: the store of the moment, never the batch's.
  const auto store = c_.history != nullptr ? c_.history->store() : nullptr;
  if (store) {
    store->Named({.mac = mac, .source = std::string(source), .name = name, .at = c_.clock.now()});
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

bool ArpEventHandler::handle_known(const frames::tentry& sighting,
                                   const std::shared_ptr<const Settings>& settings,
                                   const AddressWatch& watch) {
  Lookup lookup = Lookup::kNone;
  Claimed claimed;
  std::size_t position = 0;
  std::string changed_from;
  std::uint16_t vlan = 0;
  bool remembered = false;
  {
    // Found and updated under one lock: a sighting of a known station takes it once.
    auto locked = c_.table.lock();
    const std::optional<std::size_t> found = locked.find(sighting.MAC);
    if (!found) return false;
    position = *found;
    auto entry = locked.at(position);
    const bool same_second = entry.LastSeen() == sighting.LastSeen;
    entry.set_LastSeen(sighting.LastSeen);
    const std::uint16_t old_vlan = entry.facts() != nullptr ? entry.facts()->Vlan : 0;
    vlan = sighting.Facts.Vlan;
    if (settings->learn_vlan && vlan != old_vlan) {
      frames::StationFacts facts = entry.facts_copy();
      facts.Vlan = vlan;
      entry.set_facts(facts);
    }
    const std::string previous = without_change_marker(std::string(entry.IP()));
    if (!previous.empty() && previous != "0.0.0.0" && previous != sighting.IP) {
      entry.set_IP(sighting.IP + std::string(kChangedMarker));
      changed_from = previous;
    }
    // A station seen again within its second, as it was, tells the history nothing new: a
    // busy station's frames cost it one sighting a second, not one each.
    remembered = same_second && previous == sighting.IP && vlan == old_vlan;
    if (entry.HostName() == hosts::kUnknownHostName && settings->dns_retry) lookup = Lookup::kRetry;
    if (entry.IP().empty() || previous == "0.0.0.0") entry.set_IP(sighting.IP);
    if (entry.HostName().empty()) lookup = Lookup::kMissing;
    if (settings->conflict) {
      // A station that moved on leaves its old address free for the next.
      if (previous != sighting.IP || old_vlan != vlan) {
        locked.claims().release(previous, entry.MAC(), old_vlan);
      }
      if (watch.watched) {
        claimed = claim_address<Claimed>(locked, sighting.IP, position, watch.now, *settings, vlan);
      }
    }
  }
  if (!remembered) remember_sighting(sighting.MAC, sighting.IP, settings->learn_vlan ? vlan : 0);
  if (!changed_from.empty()) remember_change(sighting.MAC, changed_from, sighting.IP);
  report_claimed(std::move(claimed), *settings);
  // A station whose lookup is under way (a new one, still unnamed) is not asked about twice.
  if (lookup == Lookup::kNone || !start_lookup(sighting.MAC)) return true;
  c_.lookups.lookup(sighting.IP,
                    [this, mac = sighting.MAC, position, lookup](std::string name, bool cut_short) {
                      if (!cut_short) name_found(mac, position, lookup, std::move(name));
                      end_lookup(mac);
                    });
  return true;
}

void ArpEventHandler::name_found(const std::string& mac, std::size_t position, Lookup lookup,
                                 std::string name) {
  auto locked = c_.table.lock();
  auto entry = locked.at(position);
  if (entry.MAC() != mac) return;
  if (lookup == Lookup::kRetry && entry.HostName() == hosts::kUnknownHostName) {
    // A second miss ends the retries for this entry.
    entry.set_HostName(name == hosts::kUnknownHostName ? std::string(hosts::kUnknownHostName) + "."
                                                       : name);
  } else if (lookup == Lookup::kMissing && entry.HostName().empty()) {
    entry.set_HostName(name);
  }
  if (is_dns_name(name)) remember_name(mac, "dns", name);
}

void ArpEventHandler::handle_new(frames::tentry& sighting,
                                 const std::shared_ptr<const Settings>& settings,
                                 const AddressWatch& watch) {
  c_.counters.NewHostCount.fetch_add(1, std::memory_order_relaxed);
  c_.counters.new_hosts_total.fetch_add(1, std::memory_order_relaxed);
  sighting.Vendor = c_.lookup_vendor(sighting.MAC);

  frames::tentry entry{.IP = sighting.IP,
                       .MAC = sighting.MAC,
                       .Vendor = sighting.Vendor,
                       .LastSeen = sighting.LastSeen,
                       .HostName = sighting.HostName,
                       .Facts = new_station_facts(sighting.MAC, sighting.Facts)};
  std::size_t position = 0;
  std::size_t entry_count = 0;
  Claimed claimed;
  {
    auto locked = c_.table.lock();
    position = locked.append(entry);
    entry_count = locked.size();
    if (watch.watched) {
      claimed = claim_address<Claimed>(locked, entry.IP, position, watch.now, *settings,
                                       entry.Facts.Vlan);
    }
  }
  remember_sighting(entry.MAC, entry.IP, entry.Facts.Vlan);
  // The conflict goes after the station's announcement, or at once when that waits for a name.
  if (!settings->dns || !start_lookup(entry.MAC)) {
    announce(entry, entry_count, *settings);
    report_claimed(std::move(claimed), *settings);
    return;
  }
  report_claimed(std::move(claimed), *settings);
  std::string ip = entry.IP;  // before the entry moves into the callback
  c_.lookups.lookup(std::move(ip), [this, entry = std::move(entry), position, entry_count,
                                    settings](std::string name, bool cut_short) mutable {
    // Cut short by the stop: announced as a miss, but left unnamed, so that the next start
    // asks again whatever options/dns_retry says.
    if (!cut_short) name_found(entry.MAC, position, Lookup::kMissing, name);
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

void ArpEventHandler::HandleDhcpEvent(std::unique_ptr<frames::tentry> record) {
  try {
    const frames::StationFacts& said = record->Facts;
    if (said.DhcpName.empty() && said.VendorClass.empty()) return;
    // A station not yet in the table went by its name all the same.
    if (!said.DhcpName.empty()) remember_name(record->MAC, "dhcp", said.DhcpName);
    {
      auto locked = c_.table.lock();
      if (const auto found = locked.find(record->MAC)) {
        auto entry = locked.at(*found);
        frames::StationFacts facts = entry.facts_copy();
        // A request without a name keeps the one an earlier request gave.
        if (!said.DhcpName.empty()) facts.DhcpName = said.DhcpName;
        if (!said.VendorClass.empty()) facts.VendorClass = said.VendorClass;
        entry.set_facts(facts);
        return;
      }
    }
    const auto now = c_.clock.now();
    // Those held too long go from the front; a clock set back makes the front count as old.
    while (!held_dhcp_.empty() &&
           (now < held_dhcp_.front().at || now - held_dhcp_.front().at >= kDhcpHoldTime)) {
      held_dhcp_index_.erase(held_dhcp_.front().mac);
      held_dhcp_.pop_front();
    }
    auto [indexed, added] = held_dhcp_index_.try_emplace(record->MAC);
    if (added) {
      if (held_dhcp_.size() >= kDhcpHeld) {
        // A flood of requests from stations that never ARP: the oldest makes room.
        held_dhcp_index_.erase(held_dhcp_.front().mac);
        held_dhcp_.pop_front();
      }
      held_dhcp_.push_back({.mac = record->MAC, .name = {}, .vendor_class = {}, .at = now});
      indexed->second = std::prev(held_dhcp_.end());
    } else {
      // Again: the newest now.
      held_dhcp_.splice(held_dhcp_.end(), held_dhcp_, indexed->second);
    }
    HeldDhcp& held = *indexed->second;
    if (!said.DhcpName.empty()) held.name = said.DhcpName;
    if (!said.VendorClass.empty()) held.vendor_class = said.VendorClass;
    held.at = now;
  } catch (const std::exception& e) {
    c_.log.WriteLogOrDrop(std::string(kHandlerFailed) + e.what());
  }
}

frames::StationFacts ArpEventHandler::new_station_facts(const std::string& mac,
                                                        frames::StationFacts seen) {
  const auto indexed = held_dhcp_index_.find(mac);
  if (indexed == held_dhcp_index_.end()) return seen;
  HeldDhcp& held = *indexed->second;
  const auto now = c_.clock.now();
  if (now >= held.at && now - held.at < kDhcpHoldTime) {
    seen.DhcpName = std::move(held.name);
    seen.VendorClass = std::move(held.vendor_class);
  }
  held_dhcp_.erase(indexed->second);
  held_dhcp_index_.erase(indexed);
  return seen;
}

void ArpEventHandler::HandleNeighbourEvent(std::unique_ptr<frames::tentry> sighting) {
  try {
    if (sighting->Facts.IPv6.empty()) return;
    const auto settings = batch_settings_ ? batch_settings_ : c_.settings.get();
    bool known = false;
    {
      auto locked = c_.table.lock();
      if (const auto found = locked.find(sighting->MAC)) {
        known = true;
        auto entry = locked.at(*found);
        entry.set_LastSeen(sighting->LastSeen);
        frames::StationFacts facts = entry.facts_copy();
        note_ipv6(facts, sighting->Facts.IPv6.front());
        if (sighting->Facts.Router) facts.Router = true;
        if (settings->learn_vlan) facts.Vlan = sighting->Facts.Vlan;
        entry.set_facts(facts);
      }
    }
    if (known) {
      remember_sighting(sighting->MAC,
                        frames::Ipv6ToText(sighting->Facts.IPv6.front().address.data()),
                        settings->learn_vlan ? sighting->Facts.Vlan : 0);
      return;
    }
    c_.counters.NewHostCount.fetch_add(1, std::memory_order_relaxed);
    c_.counters.new_hosts_total.fetch_add(1, std::memory_order_relaxed);
    sighting->Facts.IPv6.resize(1);
    // No IPv4 address to look up a name for: announced at once, named after its first ARP.
    const frames::tentry entry{.IP = {},
                               .MAC = sighting->MAC,
                               .Vendor = c_.lookup_vendor(sighting->MAC),
                               .LastSeen = sighting->LastSeen,
                               .HostName = {},
                               .Facts = new_station_facts(sighting->MAC, sighting->Facts)};
    std::size_t entry_count = 0;
    {
      auto locked = c_.table.lock();
      locked.append(entry);
      entry_count = locked.size();
    }
    remember_sighting(entry.MAC, frames::Ipv6ToText(entry.Facts.IPv6.front().address.data()),
                      entry.Facts.Vlan);
    announce(entry, entry_count, *settings);
  } catch (const std::exception& e) {
    c_.log.WriteLogOrDrop(std::string(kHandlerFailed) + e.what());
  }
}

void ArpEventHandler::announce(const frames::tentry& station, std::size_t entry_count,
                               const Settings& settings) {
  const frames::tentry entry = as_alerted(station);
  // Only what an enabled channel carries is built: in a storm of new stations each string
  // costs.
  alerts::Alert alert{.log_text = "new entry added. (" + std::to_string(entry_count) + ") " +
                                  entry.MAC + " - " + entry.IP,
                      .syslog_text = {},
                      .mail_subject_lead = {},
                      .mail_subject_tag = " [New Host]",
                      .mail_body = {},
                      .new_host = std::nullopt,
                      .kind = alerts::AlertKind::kNewStation,
                      .station = entry,
                      .time = c_.clock.now()};
  // Ignored and (by choice) randomized stations are logged as usual and alerted nowhere else.
  alert.log_only = settings.alert_filter.quiet(entry.MAC, entry.IP);
  if (alert.log_only) {
    c_.alerts.Send(alert, alert_settings(settings));
    return;
  }
  if (settings.syslog) {
    alert.syslog_text = "new entry added: " + entry.MAC + " (" + entry.Vendor + ") " + " _ " +
                        entry.IP + " (" + entry.HostName + ")";
  }
  if (settings.mail_start) {
    alert.mail_body = "Detected new host at " + platform::time_text(alert.time) +
                      "\r\n\r\nIP Address:" + entry.IP + "\r\nHostname:" + entry.HostName +
                      "\r\nEthernet Address:" + entry.MAC + "\r\nEthernet Vendor:" + entry.Vendor +
                      facts_mail_lines(entry.Facts);
  }
  if (settings.script_new) alert.new_host = entry;
  c_.alerts.Send(alert, alert_settings(settings));
}

void ArpEventHandler::ReportUnwatchedAddresses() {
  try {
    const std::uint64_t refused = c_.table.lock().claims().take_refused();
    if (refused != 0) c_.log.WriteLogOrDrop(std::to_string(refused) + std::string(kUnwatched));
  } catch (const std::exception& e) {
    c_.log.WriteLogOrDrop(std::string(kHandlerFailed) + e.what());
  }
}

bool ArpEventHandler::watches_address(const std::string& ip, const Settings& settings,
                                      std::chrono::system_clock::time_point now) {
  if (!settings.conflict) return false;
  if (c_.own_addresses && (!own_addresses_at_ || now < *own_addresses_at_ ||
                           now - *own_addresses_at_ >= kOwnAddressesAge)) {
    // Addresses come and go with DHCP and links; a list this young is good enough.
    own_addresses_ = c_.own_addresses();
    own_addresses_at_ = now;
  }
  return std::find(own_addresses_.begin(), own_addresses_.end(), ip) == own_addresses_.end();
}

void ArpEventHandler::report_conflict(ConflictReport report, const Settings& settings) {
  c_.counters.address_conflicts_total.fetch_add(1, std::memory_order_relaxed);
  const hosts::AddressConflict& conflict = report.conflict;
  if (!report.old_station_known) {
    // Deleted by a web command since it claimed the address: only its MAC is left.
    report.old_station.MAC = conflict.old_mac;
    report.old_station.Vendor = c_.lookup_vendor(conflict.old_mac);
  }
  const std::string text = "address conflict: " + conflict.ip + " " +
                           std::string(hosts::change_text(conflict.change)) + " from " +
                           conflict.old_mac + " to " + conflict.new_mac;
  alerts::Alert alert{.log_text = text,
                      .syslog_text = settings.syslog ? text : std::string(),
                      .mail_subject_lead = {},
                      .mail_subject_tag = " [Address Conflict]",
                      .mail_body = {},
                      .new_host = std::nullopt,
                      .address_change = std::nullopt,
                      .kind = alerts::AlertKind::kAddressConflict,
                      .station = report.new_station,
                      .time = conflict.at,
                      .event_kind = conflict.change == hosts::ClaimChange::kFlipFlop
                                        ? std::string_view("flipflop")
                                        : std::string_view("conflict"),
                      .event_mac = conflict.new_mac,
                      .event_ip = conflict.ip};
  if (settings.mail_start) {
    const auto station = [](std::string_view role, const frames::tentry& e) {
      return "\r\n\r\n" + std::string(role) + " Ethernet Address:" + e.MAC + "\r\n" +
             std::string(role) + " Ethernet Vendor:" + e.Vendor + "\r\n" + std::string(role) +
             " Hostname:" + e.HostName + "\r\n" + std::string(role) + " Last Seen:" + e.LastSeen;
    };
    alert.mail_body = "Detected address conflict at " + platform::time_text(conflict.at) +
                      "\r\n\r\nIP Address:" + conflict.ip +
                      "\r\nChange:" + std::string(hosts::change_text(conflict.change)) +
                      station("Previous", report.old_station) + station("New", report.new_station);
  }
  if (settings.script_new) {
    alert.address_change = alerts::AddressChange{
        .ip = conflict.ip, .old_mac = conflict.old_mac, .new_mac = conflict.new_mac};
  }
  c_.alerts.Send(alert, alert_settings(settings));
}

void ArpEventHandler::report_sweep(SweepReport report, const Settings& settings) {
  const hosts::AddressSweep& sweep = report.sweep;
  const std::string text = "address sweep: " + sweep.mac + " claimed " +
                           std::to_string(sweep.claimed) + " addresses in " +
                           std::to_string(sweep.window.count()) + " minutes";
  alerts::Alert alert{.log_text = text,
                      .syslog_text = settings.syslog ? text : std::string(),
                      .mail_subject_lead = {},
                      .mail_subject_tag = " [Address Sweep]",
                      .mail_body = {},
                      .new_host = std::nullopt,
                      .address_change = std::nullopt,
                      .kind = alerts::AlertKind::kAddressSweep,
                      .station = report.station,
                      .time = sweep.at,
                      .event_kind = {},
                      .event_mac = sweep.mac,
                      .event_ip = sweep.ip};
  if (settings.mail_start) {
    const frames::tentry& e = report.station;
    alert.mail_body = "Detected address sweep at " + platform::time_text(sweep.at) +
                      "\r\n\r\nEthernet Address:" + e.MAC + "\r\nEthernet Vendor:" + e.Vendor +
                      "\r\nHostname:" + e.HostName +
                      "\r\nAddresses Claimed:" + std::to_string(sweep.claimed) +
                      "\r\nWindow:" + std::to_string(sweep.window.count()) +
                      " minutes\r\nLatest IP Address:" + sweep.ip;
  }
  c_.alerts.Send(alert, alert_settings(settings));
}

}  // namespace hw::service
