/*
 * Answers the web server's pages from the service's shared state: settings snapshots, run
 * statistics, the host table under its lock and callbacks from the context. Speed and Metrics
 * gather the status figures, conflict_lines copies the recent address conflicts, and Stations
 * copies the table into a station list. Stations caches that list and hands it out again while the
 * table and the settings snapshot allow.
 */
#include "service/web_pages.h"

#include "alerts/activity_log.h"
#include "frames/text_forms.h"
#include "hosts/host_table.h"
#include "hosts/table_commands.h"
#include "platform/adapter_statistics.h"
#include "platform/clock.h"
#include "platform/system_info.h"
#include "platform/time_text.h"
#include "service/config_reader.h"
#include "web/wake_on_lan.h"

namespace hw::service {

WebPages::WebPages(WebPagesContext context) : c_(std::move(context)) {}

std::string WebPages::LocalHostName() const { return c_.settings.get()->local_host_name; }

std::int32_t WebPages::WebPort() const { return c_.settings.get()->web_port; }

std::string WebPages::ProgramDir() const { return c_.settings.get()->program_dir; }

void WebPages::ReadConfig() { c_.config.ReadConfig(); }

bool WebPages::ResetHostEntry(std::string_view mac) {
  // The result is the table command's own; its log lines go through WriteLogOrDrop.
  return hosts::ResetHostEntry(c_.table, mac,
                               [this](std::string_view l) { c_.log.WriteLogOrDrop(l); });
}

bool WebPages::DeleteHostEntry(std::string_view mac) {
  return hosts::DeleteHostEntry(c_.table, mac,
                                [this](std::string_view l) { c_.log.WriteLogOrDrop(l); });
}

bool WebPages::SendWakeOnLan(std::string_view mac) {
  return web::SendWakeOnLan(mac, [this](std::string_view l) { c_.log.WriteLogOrDrop(l); });
}

std::string WebPages::BuildAdapterStatsPage() {
  return web::BuildAdapterStatsPage(c_.adapters, c_.adapter_name());
}

std::string WebPages::BuildSpeedPage() { return web::BuildSpeedPage(Speed()); }

web::SpeedFigures WebPages::Speed() {
  const RunStatistics& s = c_.statistics;
  return web::SpeedFigures({
      .adapter_name = c_.adapter_name(),
      .link_speed = s.LinkSpeed,
      .system_boot_time = platform::GetSystemBootTime(c_.clock.now()),
      .service_start_time = s.ServiceStartTime,
      .working_set_bytes = platform::GetWorkingSetSize(),
      .paged_pool_bytes = platform::GetPagedPoolUsage(),
      .arp_event_count = s.counters.ArpEventCount,
      .new_host_count = s.counters.NewHostCount,
      .captures = c_.capture_losses(),
      .refused_events = c_.refused_events(),
  });
}

web::MetricsFigures WebPages::Metrics() {
  const RunStatistics& s = c_.statistics;
  web::MetricsFigures f;
  // The table is locked only while the station count is read.
  f.stations = c_.table.lock().stations();
  // Each counter is an independent figure, so relaxed loads are enough; the figures need not agree
  // with one another.
  f.new_stations = s.counters.new_hosts_total.load(std::memory_order_relaxed);
  // Each callback in the context may be empty; then its figure keeps the default of
  // MetricsFigures.
  if (c_.frame_counts) f.frames = c_.frame_counts();
  f.captures = c_.capture_losses();
  f.refused_events = c_.refused_events();
  if (c_.alert_counts) f.alerts = c_.alert_counts();
  f.address_conflicts = s.counters.address_conflicts_total.load(std::memory_order_relaxed);
  f.name_lookups_suspended = c_.lookups_suspended && c_.lookups_suspended();
  f.link_adapter = c_.adapter_name();
  // Without an open adapter, no link query is made and link_up and link_speed keep their defaults.
  if (!f.link_adapter.empty()) {
    f.link_up = c_.adapters.QueryAdapterOid(platform::OID_GEN_MEDIA_CONNECT_STATUS,
                                            f.link_adapter) == platform::kMediaStateConnected;
    // In units of 100 bit/s.
    const auto speed = c_.adapters.QueryAdapterOid(platform::OID_GEN_LINK_SPEED, f.link_adapter);
    // A failed query gives 0; a reply of 100 000 gives 10 000 000 bit/s.
    f.link_speed = speed ? *speed * 100 : 0;
  }
  if (c_.last_saved) f.last_save = c_.last_saved();
  f.now = c_.clock.now();
  f.process_start = c_.process_start;
  if (c_.history_figures) f.history = c_.history_figures();
  return f;
}

std::string WebPages::BuildConflictsPage() {
  const auto settings = c_.settings.get();
  std::size_t left_out = 0;
  // left_out counts the conflicts beyond kMaxConflictRows, which the page reports as not shown.
  auto lines = conflict_lines(left_out);
  return web::BuildConflictsPage(lines, settings->conflict, settings->conflict_window, left_out);
}

std::vector<web::ConflictLine> WebPages::Conflicts() {
  std::size_t left_out = 0;
  return conflict_lines(left_out);
}

std::vector<web::ConflictLine> WebPages::conflict_lines(std::size_t& left_out) {
  const auto settings = c_.settings.get();
  hosts::AddressClaims::RecentConflicts recent;
  // With the conflict watch off, the list is empty and left_out stays 0.
  if (settings->conflict) {
    const auto now = c_.clock.now();
    // Only the rows shown are copied: the lock is held for O(kMaxConflictRows).
    recent =
        c_.table.lock().claims().recent_conflicts(now, settings->conflict_window, kMaxConflictRows);
  }
  std::vector<web::ConflictLine> lines;
  lines.reserve(recent.conflicts.size());
  for (hosts::AddressConflict& c : recent.conflicts) {
    // The strings are moved out because recent is discarded on return.
    lines.push_back({.ip = std::move(c.ip),
                     .change = std::string(hosts::change_text(c.change)),
                     .old_mac = std::move(c.old_mac),
                     .new_mac = std::move(c.new_mac),
                     .at = c.at});
  }
  left_out = recent.left_out;
  return lines;
}

std::shared_ptr<const web::StationList> WebPages::Stations() {
  const auto now = c_.clock.now();
  // The randomized marks follow the settings: a re-read makes a new copy.
  const auto settings = c_.settings.get();
  {
    std::uint64_t changes = 0;
    std::uint64_t content = 0;
    {
      // The two counters are read under the table lock, which is released before stations_mutex_
      // is taken, so this method never holds the two locks together.
      auto locked = c_.table.lock();
      changes = locked.changes();
      content = locked.content_changes();
    }
    std::scoped_lock lock(stations_mutex_);
    // A clock set back counts as the lag passed.
    const bool recent = now >= stations_taken_ && now - stations_taken_ < kSeenTimesLag;
    // A cached list is reused only for the same settings snapshot, and either when the table's
    // change count equals its version, or when content_changes is unchanged and the copy is
    // younger than kSeenTimesLag. So a copy can lag changes that leave content_changes alone by at
    // most that lag.
    if (stations_ && stations_settings_ == settings &&
        (stations_->version() == changes || (stations_content_ == content && recent))) {
      return stations_;
    }
  }
  std::vector<web::Station> stations;
  std::uint64_t version = 0;
  std::uint64_t content = 0;
  {
    // The rows and both counters are read under one lock hold, so the version matches the rows
    // copied.
    auto locked = c_.table.lock();
    version = locked.changes();
    content = locked.content_changes();
    stations.reserve(locked.size());
    for (std::size_t i = 0; i < locked.size(); ++i) {
      const hosts::StoredEntry& e = locked.stored(i);
      if (e.text(hosts::StoredEntry::kMAC).empty()) continue;  // a deleted entry
      const frames::StationFacts* facts = e.facts();
      stations.push_back({.mac = std::string(e.text(hosts::StoredEntry::kMAC)),
                          .ip = std::string(e.text(hosts::StoredEntry::kIP)),
                          .vendor = std::string(e.text(hosts::StoredEntry::kVendor)),
                          .host_name = std::string(
                              hosts::shown_name(e.text(hosts::StoredEntry::kHostName), facts)),
                          .last_seen = std::string(e.text(hosts::StoredEntry::kLastSeen))});
      // A station with no facts keeps empty DHCP, IPv6, VLAN and router fields.
      if (facts != nullptr) {
        web::Station& station = stations.back();
        station.dhcp_name = facts->DhcpName;
        station.vendor_class = facts->VendorClass;
        for (const frames::Ipv6Seen& seen : facts->IPv6) {
          station.ipv6.push_back(
              {.address = frames::Ipv6ToText(seen.address.data()), .last_seen = seen.LastSeen});
        }
        station.vlan = facts->Vlan;
        station.router = facts->Router;
      }
    }
  }
  // Marked after the lock is released: the table waits for no parsing.
  for (web::Station& station : stations) {
    station.randomized = settings->alert_filter.is_randomized(station.mac);
  }
  auto list = std::make_shared<const web::StationList>(std::move(stations), version);
  std::scoped_lock lock(stations_mutex_);
  // Two requests may copy at once; the newer copy is kept.
  if (!stations_ || stations_->version() < version ||
      (stations_->version() == version && stations_settings_ != settings)) {
    stations_ = list;
    stations_content_ = content;
    stations_taken_ = now;
    stations_settings_ = settings;
  }
  return list;
}

std::string WebPages::Heading() const { return "Hostwarden " + c_.settings.get()->version_text; }

std::string WebPages::NowText() const { return platform::time_text(c_.clock.now()); }

}  // namespace hw::service
