/*
 * Connects the service's run to a history store. Open stops any store still recording, builds a
 * new one from the settings, seeds a freshly created file from the host table, and only then
 * publishes it under the mutex. Stop clears open_ and flushes the store outside the lock but keeps
 * store_, so Record and store() go quiet while the query methods and Figures go on reading the
 * stopped store. Readers get the store through readable(), which throws when none was ever opened;
 * Figures answers with nothing instead, and Record logs its failures rather than throwing.
 */
#include "service/history_link.h"

#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "frames/text_forms.h"
#include "hosts/host_table.h"
#include "hosts/resolver.h"
#include "platform/clock.h"
#include "platform/time_text.h"
#include "service/settings.h"

namespace hw::service {
namespace {

// The prefix for an Open that fails and for an alert record that fails, both sent to the log hook.
constexpr std::string_view kOpenFailed = "history: ";

// The table's stations as the history's first holdings and names; read under the table's lock.
struct Seed {
  std::vector<history::Sighting> sightings;
  std::vector<history::NameRecord> names;
};

// The table stays locked for the whole walk. Each station with a MAC and a readable LastSeen gives
// at most one IPv4 sighting, one sighting per IPv6 address, and up to two names (dhcp, dns), all
// dated by that LastSeen unless an IPv6 address has its own.
Seed seed_from(hosts::HostTable& table) {
  Seed seed;
  auto locked = table.lock();
  for (std::size_t i = 0; i < locked.size(); ++i) {
    const hosts::StoredEntry& entry = locked.stored(i);
    const std::string_view mac = entry.text(hosts::StoredEntry::kMAC);
    if (mac.empty()) continue;  // a hole
    // A LastSeen that does not read back (another locale's, or damaged) leaves the station to
    // its next sighting.
    const auto seen = platform::parse_time_text(entry.text(hosts::StoredEntry::kLastSeen));
    if (!seen) continue;
    const frames::StationFacts* facts = entry.facts();
    // With no facts the VLAN is 0, and there are no IPv6 sightings and no DHCP name.
    const std::uint16_t vlan = facts != nullptr ? facts->Vlan : 0;
    const std::string ip = without_change_marker(std::string(entry.text(hosts::StoredEntry::kIP)));
    // An empty or all-zero address, checked after the marker is removed, skips only the IPv4
    // sighting; the IPv6 sightings and names are still added.
    if (!ip.empty() && ip != "0.0.0.0") {
      seed.sightings.push_back({.mac = std::string(mac), .ip = ip, .vlan = vlan, .at = *seen});
    }
    if (facts != nullptr) {
      for (const frames::Ipv6Seen& v6 : facts->IPv6) {
        // An IPv6 address whose own LastSeen does not parse takes the station's.
        const auto v6_seen = platform::parse_time_text(v6.LastSeen);
        seed.sightings.push_back({.mac = std::string(mac),
                                  .ip = frames::Ipv6ToText(v6.address.data()),
                                  .vlan = vlan,
                                  .at = v6_seen ? *v6_seen : *seen});
      }
      if (!facts->DhcpName.empty()) {
        seed.names.push_back(
            {.mac = std::string(mac), .source = "dhcp", .name = facts->DhcpName, .at = *seen});
      }
    }
    const std::string_view name = entry.text(hosts::StoredEntry::kHostName);
    if (is_dns_name(name)) {
      seed.names.push_back(
          {.mac = std::string(mac), .source = "dns", .name = std::string(name), .at = *seen});
    }
  }
  return seed;
}

history::HoldingQuery holding_query(const web::HoldingFilter& f) {
  return {.ip = f.ip,
          .mac = f.mac,
          .at = f.at,
          .since = f.since,
          .until = f.until,
          .before_id = f.before_id,
          .offset = f.offset,
          .limit = f.limit};
}

history::EventQuery event_query(const web::EventFilter& f) {
  return {.kind = f.kind,
          .mac = f.mac,
          .ip = f.ip,
          .since = f.since,
          .until = f.until,
          .before_id = f.before_id,
          .offset = f.offset,
          .limit = f.limit};
}

}  // namespace

std::string without_change_marker(std::string ip) {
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

// Any other non-empty text counts, including names that are not DNS-shaped at all.
bool is_dns_name(std::string_view name) {
  return !name.empty() && name != hosts::kUnknownHostName &&
         name != std::string(hosts::kUnknownHostName) + ".";
}

HistoryLink::HistoryLink(const platform::Clock& clock, LogHook log)
    : clock_(clock), log_(std::move(log)) {}

HistoryLink::~HistoryLink() { Stop(); }

// When history/start is off, Stop has still run, so the previous store stays readable but takes no
// records.
void HistoryLink::Open(const Settings& settings, hosts::HostTable& table) {
  Stop();
  if (!settings.history_start) return;
  std::filesystem::path path(settings.history_file);
  if (path.is_relative()) path = std::filesystem::path(settings.program_dir) / path;
  std::shared_ptr<history::HistoryStore> store;
  try {
    // max_bytes is megabytes shifted left by 20: 5 becomes 5,242,880 bytes. An existing file is
    // opened without being seeded again.
    store = std::make_shared<history::HistoryStore>(
        history::HistoryOptions{.path = path.string(),
                                .keep_days = std::chrono::days(settings.history_keep_days),
                                .max_bytes = static_cast<std::uint64_t>(settings.history_max_mb)
                                             << 20,
                                .gap = std::chrono::minutes(settings.history_gap_minutes)},
        clock_, log_);
    if (store->created()) {
      Seed seed = seed_from(table);
      store->Seed(std::move(seed.sightings));
      for (history::NameRecord& name : seed.names) store->Named(std::move(name));
    }
  } catch (const std::exception& e) {
    // The table and capture go on without history.
    log_(std::string(kOpenFailed) + e.what());
    return;
  }
  // Publishing only after seeding keeps other threads from recording into, or reading, a
  // half-seeded store.
  std::scoped_lock lock(mutex_);
  store_ = std::move(store);
  open_ = true;
}

// Clearing open_ under the lock makes a second Stop return at once. The flush runs unlocked, so
// store() and readers never wait on it.
void HistoryLink::Stop() {
  std::shared_ptr<history::HistoryStore> store;
  {
    std::scoped_lock lock(mutex_);
    if (!open_) return;
    open_ = false;
    store = store_;
  }
  store->Stop();
}

std::shared_ptr<history::HistoryStore> HistoryLink::store() const {
  std::scoped_lock lock(mutex_);
  return open_ ? store_ : nullptr;
}

// A default (epoch) alert time is replaced by the clock's now. An empty event kind, MAC or IP
// falls back to the alert kind's name or the station's own MAC or IP, and either IP has its change
// marker stripped.
void HistoryLink::Record(const alerts::Alert& alert) noexcept {
  try {
    const auto store = this->store();
    if (!store) return;
    const auto time =
        alert.time != std::chrono::system_clock::time_point{} ? alert.time : clock_.now();
    store->Raised(
        {.time = time,
         .kind = std::string(alert.event_kind.empty() ? alerts::event_kind_name(alert.kind)
                                                      : alert.event_kind),
         .mac = alert.event_mac.empty() ? alert.station.MAC : alert.event_mac,
         .ip = without_change_marker(alert.event_ip.empty() ? alert.station.IP : alert.event_ip),
         .text = alert.log_text});
  } catch (const std::exception& e) {
    // Only memory can fail here; the alert itself goes on.
    log_(std::string(kOpenFailed) + e.what());
  }
}

// Unlike store(), this ignores open_, so queries after Stop read the stopped store.
std::shared_ptr<history::HistoryStore> HistoryLink::readable() const {
  std::scoped_lock lock(mutex_);
  if (!store_) throw std::runtime_error("history is off");
  return store_;
}

bool HistoryLink::Available() const {
  std::scoped_lock lock(mutex_);
  return store_ != nullptr;
}

std::vector<web::HistoryHolding> HistoryLink::Holdings(const web::HoldingFilter& filter) const {
  std::vector<web::HistoryHolding> rows;
  // Each row's strings are moved out of the store's result rather than copied.
  for (history::Holding& h : readable()->Holdings(holding_query(filter))) {
    rows.push_back({.id = h.id,
                    .mac = std::move(h.mac),
                    .ip = std::move(h.ip),
                    .vlan = h.vlan,
                    .first_seen = h.first_seen,
                    .last_seen = h.last_seen,
                    .open = h.open});
  }
  return rows;
}

std::vector<web::HistoryEvent> HistoryLink::Events(const web::EventFilter& filter) const {
  std::vector<web::HistoryEvent> rows;
  for (history::Event& e : readable()->Events(event_query(filter))) {
    rows.push_back({.id = e.id,
                    .time = e.time,
                    .kind = std::move(e.kind),
                    .mac = std::move(e.mac),
                    .ip = std::move(e.ip),
                    .text = std::move(e.text)});
  }
  return rows;
}

std::vector<web::HistoryName> HistoryLink::Names(std::string_view mac) const {
  std::vector<web::HistoryName> rows;
  for (history::Name& n : readable()->Names(mac)) {
    rows.push_back({.source = std::move(n.source),
                    .name = std::move(n.name),
                    .first_seen = n.first_seen,
                    .last_seen = n.last_seen});
  }
  return rows;
}

std::vector<web::HistoryDay> HistoryLink::Days(std::int64_t from, std::int64_t to) const {
  std::vector<web::HistoryDay> rows;
  for (const history::DayCount& d : readable()->Days(from, to)) {
    rows.push_back({.day = d.day, .stations = d.stations, .new_stations = d.new_stations});
  }
  return rows;
}

std::optional<std::int64_t> HistoryLink::FirstSeen(std::string_view mac) const {
  return readable()->FirstSeen(mac);
}

}  // namespace hw::service

namespace hw::service {

// Like readable(), this ignores open_; it returns nothing only while no store was ever opened.
std::optional<web::HistoryFigures> HistoryLink::Figures() const {
  std::shared_ptr<history::HistoryStore> store;
  {
    std::scoped_lock lock(mutex_);
    store = store_;
  }
  if (!store) return std::nullopt;
  const history::HistoryCounts counts = store->Counts();
  web::HistoryFigures figures{.holding_rows = counts.holding_rows,
                              .event_rows = counts.event_rows,
                              .name_rows = counts.name_rows,
                              .write_errors = counts.write_errors_total,
                              .flushes = counts.flushes,
                              .flush_seconds = counts.flush_seconds_sum,
                              .flush_buckets = {}};
  // Pairs each bucket bound in kFlushBuckets with the count at the same index.
  for (std::size_t i = 0; i < history::kFlushBuckets.size(); ++i) {
    figures.flush_buckets.emplace_back(history::kFlushBuckets[i], counts.flush_buckets[i]);
  }
  return figures;
}

}  // namespace hw::service
