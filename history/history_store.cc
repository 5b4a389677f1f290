#include "history/history_store.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>

#include "history/holding_tracker.h"
#include "history/sqlite_db.h"
#include "platform/clock.h"

namespace hw::history {
namespace {

constexpr std::size_t kReadConnections = 4;
// Rows deleted per retention transaction, so that a large cleanup never holds the writer long.
constexpr std::int64_t kRetentionBatch = 1000;
constexpr std::int64_t kSchemaVersion = 1;
constexpr std::int64_t kSecondsPerDay = 86'400;
// Open rows are scanned for gaps this often at most (a scan touches every open row).
constexpr std::chrono::seconds kGapScanInterval{60};
// The writer waits this long for a lock another program (the sqlite3 client) holds, then
// fails the flush and keeps its rows for the next one.
constexpr int kWriterBusyMs = 250;
constexpr int kReaderBusyMs = 2000;
constexpr std::int64_t kJournalSizeLimit = 4 << 20;

constexpr const char* kWriteFailed = "history write failed: ";
constexpr const char* kWrittenAgain = "history written again: ";
constexpr const char* kOverMaxMb = "history over max_mb: ";
constexpr const char* kQueueFull = "history queue full: ";
constexpr const char* kNotParsed = "history sightings ignored: ";
constexpr const char* kLostAtStop = "history lost at stop: ";

// Version 1. Times are Unix seconds (UTC); MACs in the host table's text form; addresses as
// text. docs/history.md describes every table.
constexpr const char* kSchema = R"sql(
CREATE TABLE holding(
  id INTEGER PRIMARY KEY,
  mac TEXT NOT NULL,
  ip TEXT NOT NULL,
  vlan INTEGER NOT NULL DEFAULT 0,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  open INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE INDEX holding_ip ON holding(ip);
CREATE INDEX holding_mac ON holding(mac);
CREATE TABLE event(
  id INTEGER PRIMARY KEY,
  time INTEGER NOT NULL,
  kind TEXT NOT NULL,
  mac TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT ''
) STRICT;
CREATE INDEX event_time ON event(time);
CREATE INDEX event_mac ON event(mac);
CREATE INDEX event_ip ON event(ip);
CREATE TABLE name(
  mac TEXT NOT NULL,
  source TEXT NOT NULL,
  name TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  PRIMARY KEY(mac, source, name)
) STRICT, WITHOUT ROWID;
CREATE TABLE station(
  mac TEXT PRIMARY KEY,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL
) STRICT, WITHOUT ROWID;
CREATE INDEX station_first_seen ON station(first_seen);
CREATE TABLE day(
  day INTEGER PRIMARY KEY,
  stations INTEGER NOT NULL DEFAULT 0,
  new_stations INTEGER NOT NULL DEFAULT 0
) STRICT;
)sql";

std::int64_t unix_seconds(TimePoint time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::int64_t day_of(std::int64_t time) {
  const std::int64_t day = time / kSecondsPerDay;
  return (time % kSecondsPerDay < 0 ? day - 1 : day) * kSecondsPerDay;
}

// A filter's MAC or address in the form the file holds, so that "00:a0:c9:14:c8:29" and
// "2001:DB8::1" find their rows; a text that does not parse is looked for as given.
std::string stored_mac(std::string_view text) {
  const auto mac = parse_mac(text);
  return mac ? mac_text(*mac) : std::string(text);
}

std::string stored_ip(std::string_view text) {
  const auto address = parse_address(text);
  return address ? address_text(*address) : std::string(text);
}

struct QueuedSighting {
  std::uint64_t mac = 0;
  Address ip;
  std::uint16_t vlan = 0;
  std::int64_t at = 0;
};

struct StationState {
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
  std::int64_t written_last_seen = 0;
  std::int64_t day = 0;  // the last day counted in `day` for it
};

struct EventRow {
  std::int64_t time = 0;
  std::string kind;
  std::string mac;
  std::string ip;
  std::string text;
};

// A statement built from a query's filters, with its values in bind order.
struct Sql {
  std::string text;
  std::vector<std::variant<std::int64_t, std::string>> values;
  bool filtered = false;

  void where(std::string_view condition) {
    text += filtered ? " AND " : " WHERE ";
    text += condition;
    filtered = true;
  }
  void bind_all(Statement& statement) const {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      std::visit([&](const auto& value) { statement.bind(index, value); }, values[i]);
    }
  }
};

// Resets a statement when a query is done with it, so that the read connection holds no
// snapshot between queries (an open snapshot would keep checkpoints from emptying the WAL).
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& statement) : statement_(statement) {}
  ~ResetOnExit() { statement_.reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement& statement_;
};

}  // namespace

struct HistoryStore::Impl {
  Impl(HistoryOptions opts, const platform::Clock& c, LogHook l)
      : options(std::move(opts)), clock(c), log(std::move(l)), tracker(1, options.gap) {}

  void open();
  void run();
  void cycle(std::vector<QueuedSighting>& sightings, std::vector<EventRecord>& events,
             std::vector<NameRecord>& names, bool stopping);
  void apply(const QueuedSighting& sighting);
  // With refresh, the open holdings' last_seen too; with stations, every station's.
  bool write(bool refresh, bool stations_too);
  void retain(std::int64_t now);
  std::int64_t delete_batches(const std::string& sql, std::initializer_list<std::int64_t> values,
                              std::int64_t batch = kRetentionBatch, bool once = false);
  std::int64_t first_holding_since(std::int64_t time);
  std::uint64_t used_bytes();
  void failed(const std::string& message);
  std::size_t waiting() const;
  void emit(const std::string& line) const {
    if (log) log(line);
  }

  std::unique_ptr<Connection> borrow() const;
  void give_back(std::unique_ptr<Connection> connection) const;

  const HistoryOptions options;
  const platform::Clock& clock;
  const LogHook log;
  bool created = false;

  // Writer thread only, once started (the constructor sets them up before).
  std::unique_ptr<Connection> db;
  HoldingTracker tracker;
  std::unordered_map<std::uint64_t, StationState> stations;
  std::set<std::uint64_t> dirty_stations;
  std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> day_deltas;
  std::vector<EventRow> pending_events;
  std::map<std::tuple<std::string, std::string, std::string>, std::pair<std::int64_t, std::int64_t>>
      pending_names;
  std::int64_t last_refresh = 0;
  std::optional<std::int64_t> last_gap_scan;
  std::int64_t last_retention = 0;
  std::string failure_cause;  // empty while writes work

  // Guards the queue and the flush and stop state below.
  mutable std::mutex queue_mutex;
  std::condition_variable queue_cv;  // wakes the writer
  std::condition_variable done_cv;   // wakes Flush
  std::vector<QueuedSighting> queued_sightings;
  std::vector<EventRecord> queued_events;
  std::vector<NameRecord> queued_names;
  std::uint64_t dropped = 0;
  std::uint64_t not_parsed = 0;
  std::uint64_t flush_requested = 0;
  std::uint64_t flush_done = 0;
  bool stopping = false;
  bool writer_done = false;

  // Guards the idle read connections and how many are open.
  mutable std::mutex pool_mutex;
  mutable std::condition_variable pool_cv;
  mutable std::vector<std::unique_ptr<Connection>> idle_readers;
  mutable std::size_t open_readers = 0;

  std::atomic<std::uint64_t> holding_rows{0};
  std::atomic<std::uint64_t> event_rows{0};
  std::atomic<std::uint64_t> name_rows{0};
  std::atomic<std::uint64_t> write_errors{0};
  // Guards the flush time histogram.
  mutable std::mutex stats_mutex;
  std::uint64_t flushes = 0;
  double flush_seconds_sum = 0;
  std::array<std::uint64_t, kFlushBuckets.size()> flush_buckets{};

  std::mutex stop_mutex;  // one Stop at a time joins the writer
  std::jthread writer;
};

void HistoryStore::Impl::open() {
  std::error_code ec;
  const bool existed = std::filesystem::file_size(options.path, ec) > 0 && !ec;
  db = std::make_unique<Connection>(options.path, false);
  sqlite3_busy_timeout(db->get(), kWriterBusyMs);
  auto check_version = [this] {
    const std::int64_t version = db->integer("PRAGMA user_version");
    if (version > kSchemaVersion) {
      throw HistoryError("schema version " + std::to_string(version) +
                         " is newer than this program's " + std::to_string(kSchemaVersion));
    }
    return version;
  };
  // Before anything is changed: a newer program's file stays as it is.
  check_version();
  // Only a file without tables takes a new vacuum mode; it lets size retention give pages back
  // to the file system.
  if (!existed) db->exec("PRAGMA auto_vacuum = INCREMENTAL");
  {
    Statement& mode = db->prepare("PRAGMA journal_mode = WAL");
    const std::string journal = mode.step() ? mode.text(0) : std::string();
    mode.reset();
    if (journal != "wal") throw HistoryError("cannot use write-ahead logging (" + journal + ")");
  }
  // NORMAL in WAL mode: a crash keeps the file whole and loses at most the last transactions.
  db->exec("PRAGMA synchronous = NORMAL");
  db->exec("PRAGMA journal_size_limit = " + std::to_string(kJournalSizeLimit));
  if (check_version() < kSchemaVersion) {
    db->exec("BEGIN IMMEDIATE");
    try {
      // Read again inside the transaction: another process may have created it meanwhile.
      if (check_version() == 0) {
        db->exec(kSchema);
        created = true;
      }
      db->exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
      db->exec("COMMIT");
    } catch (...) {
      if (sqlite3_get_autocommit(db->get()) == 0)
        sqlite3_exec(db->get(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  const std::int64_t next_id = db->integer("SELECT coalesce(max(id), 0) + 1 FROM holding");
  tracker = HoldingTracker(next_id, options.gap);
  {
    // Rows the last run left open go on as open: a restart within the gap splits nothing.
    Statement& rows = db->prepare(
        "SELECT id, mac, ip, vlan, first_seen, last_seen FROM holding WHERE open = 1 ORDER BY id");
    while (rows.step()) {
      const auto mac = parse_mac(rows.text(1));
      const auto ip = parse_address(rows.text(2));
      if (!mac || !ip) continue;  // not written by this program; left as it is
      HoldingTracker::Row row{*mac,
                              *ip,
                              static_cast<std::uint16_t>(rows.integer(3)),
                              rows.integer(4),
                              rows.integer(5),
                              rows.integer(5)};
      tracker.restore(rows.integer(0), row);
    }
    rows.reset();
  }
  {
    Statement& known = db->prepare("SELECT mac, first_seen, last_seen FROM station");
    while (known.step()) {
      const auto mac = parse_mac(known.text(0));
      if (!mac) continue;
      const std::int64_t last_seen = known.integer(2);
      stations[*mac] = StationState{known.integer(1), last_seen, last_seen, day_of(last_seen)};
    }
    known.reset();
  }
  // Counted once here, then kept by the writer: a count over 10^7 rows per scrape is too dear.
  holding_rows = static_cast<std::uint64_t>(db->integer("SELECT count(*) FROM holding"));
  event_rows = static_cast<std::uint64_t>(db->integer("SELECT count(*) FROM event"));
  name_rows = static_cast<std::uint64_t>(db->integer("SELECT count(*) FROM name"));

  const std::int64_t now = unix_seconds(clock.now());
  last_refresh = now;
  last_retention = now;
}

std::size_t HistoryStore::Impl::waiting() const {
  return tracker.pending() + pending_events.size() + pending_names.size() + dirty_stations.size();
}

void HistoryStore::Impl::run() {
  std::vector<QueuedSighting> sightings;
  std::vector<EventRecord> events;
  std::vector<NameRecord> names;
  for (;;) {
    std::uint64_t ticket;
    bool stop;
    std::uint64_t dropped_now;
    std::uint64_t not_parsed_now;
    const std::size_t already = waiting();
    {
      std::unique_lock lock(queue_mutex);
      queue_cv.wait_for(lock, options.flush_interval,
                        [this] { return stopping || flush_requested > flush_done; });
      stop = stopping;
      ticket = flush_requested;
      // While earlier rows wait for a write that fails, the queue stays where it is and
      // fills up to its bound; what waits never grows past it.
      const std::size_t queued =
          queued_sightings.size() + queued_events.size() + queued_names.size();
      if (already + queued <= options.max_queued || already == 0 || stop) {
        sightings.swap(queued_sightings);
        events.swap(queued_events);
        names.swap(queued_names);
      }
      dropped_now = std::exchange(dropped, 0);
      not_parsed_now = std::exchange(not_parsed, 0);
    }
    if (dropped_now > 0) emit(kQueueFull + std::to_string(dropped_now) + " dropped");
    if (not_parsed_now > 0) {
      emit(kNotParsed + std::to_string(not_parsed_now) + " with a MAC or address not understood");
    }
    try {
      cycle(sightings, events, names, stop);
    } catch (const std::exception& e) {
      // The writer goes on; its rows stay pending.
      failed(e.what());
    } catch (...) {
      failed("unknown exception");
    }
    sightings.clear();
    events.clear();
    names.clear();
    {
      std::scoped_lock lock(queue_mutex);
      flush_done = ticket;
      if (stop) writer_done = true;
    }
    done_cv.notify_all();
    if (stop) break;
  }
  const std::size_t lost = waiting();
  if (lost > 0) emit(kLostAtStop + std::to_string(lost) + " rows not written");
  db.reset();
}

void HistoryStore::Impl::apply(const QueuedSighting& sighting) {
  const std::int64_t day = day_of(sighting.at);
  auto [station, added] = stations.try_emplace(sighting.mac);
  StationState& state = station->second;
  if (added) {
    state = StationState{sighting.at, sighting.at, 0, day};
    auto& counts = day_deltas[day];
    ++counts.first;
    ++counts.second;
    dirty_stations.insert(sighting.mac);
  } else {
    if (day > state.day) {
      // Its first sighting of the day counts it for that day; the row is written with the
      // count, so a restart counts it once.
      ++day_deltas[day].first;
      state.day = day;
      dirty_stations.insert(sighting.mac);
    }
    if (sighting.at < state.first_seen) {
      state.first_seen = sighting.at;
      dirty_stations.insert(sighting.mac);
    }
    state.last_seen = std::max(state.last_seen, sighting.at);
  }
  tracker.see(sighting.mac, sighting.ip, sighting.vlan, sighting.at);
}

void HistoryStore::Impl::cycle(std::vector<QueuedSighting>& sightings,
                               std::vector<EventRecord>& events, std::vector<NameRecord>& names,
                               bool stop) {
  for (const QueuedSighting& sighting : sightings) apply(sighting);
  for (EventRecord& event : events) {
    pending_events.push_back(EventRow{unix_seconds(event.time), std::move(event.kind),
                                      stored_mac(event.mac), std::move(event.ip),
                                      std::move(event.text)});
  }
  for (const NameRecord& name : names) {
    const std::int64_t at = unix_seconds(name.at);
    auto [entry, added] =
        pending_names.try_emplace({stored_mac(name.mac), name.source, name.name}, at, at);
    if (!added) {
      entry->second.first = std::min(entry->second.first, at);
      entry->second.second = std::max(entry->second.second, at);
    }
  }

  const std::int64_t now = unix_seconds(clock.now());
  const std::int64_t scan_every =
      std::min<std::int64_t>(kGapScanInterval.count(),
                             std::chrono::duration_cast<std::chrono::seconds>(options.gap).count());
  if (!last_gap_scan || now - *last_gap_scan >= scan_every) {
    tracker.close_gaps(now);
    last_gap_scan = now;
  }
  const bool refresh = stop || now - last_refresh >= options.open_refresh.count();
  // A station's own last_seen is its holdings' latest: written with its first sighting of
  // each day, and at stop, not once a minute.
  if (write(refresh, stop) && refresh) last_refresh = now;
  if (!stop && now - last_retention >= options.retention_interval.count()) {
    last_retention = now;
    retain(now);
  }
}

bool HistoryStore::Impl::write(bool refresh, bool stations_too) {
  std::vector<std::pair<std::int64_t, std::int64_t>> moved;
  if (refresh) moved = tracker.moved();
  std::vector<std::uint64_t> station_rows(dirty_stations.begin(), dirty_stations.end());
  if (stations_too) {
    for (const auto& [mac, state] : stations) {
      if (state.last_seen != state.written_last_seen && !dirty_stations.contains(mac)) {
        station_rows.push_back(mac);
      }
    }
  }
  // The table is keyed by the MAC's text, whose order is the number's.
  std::sort(station_rows.begin(), station_rows.end());
  const std::size_t rows = tracker.pending() + moved.size() + pending_events.size() +
                           pending_names.size() + station_rows.size() + day_deltas.size();
  if (rows == 0) return true;

  const auto started = std::chrono::steady_clock::now();
  std::uint64_t inserted = 0;
  std::uint64_t names_added = 0;
  try {
    db->exec("BEGIN IMMEDIATE");
    Statement& insert = db->prepare(
        "INSERT INTO holding(id, mac, ip, vlan, first_seen, last_seen, open) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    for (const auto& [id, row] : tracker.inserts()) {
      const HoldingTracker::Row* open = row.open ? tracker.open_row(id) : nullptr;
      insert.bind(1, id)
          .bind(2, mac_text(row.mac))
          .bind(3, address_text(row.ip))
          .bind(4, std::int64_t{row.vlan})
          .bind(5, row.first_seen)
          .bind(6, open != nullptr ? open->last_seen : row.last_seen)
          .bind(7, std::int64_t{row.open ? 1 : 0});
      insert.run();
      ++inserted;
    }
    Statement& close = db->prepare("UPDATE holding SET last_seen = ?2, open = 0 WHERE id = ?1");
    for (const auto& [id, last_seen] : tracker.closes()) {
      close.bind(1, id).bind(2, last_seen);
      close.run();
    }
    Statement& refresh_row = db->prepare("UPDATE holding SET last_seen = ?2 WHERE id = ?1");
    for (const auto& [id, last_seen] : moved) {
      refresh_row.bind(1, id).bind(2, last_seen);
      refresh_row.run();
    }
    Statement& event =
        db->prepare("INSERT INTO event(time, kind, mac, ip, text) VALUES(?1, ?2, ?3, ?4, ?5)");
    for (const EventRow& row : pending_events) {
      event.bind(1, row.time).bind(2, row.kind).bind(3, row.mac).bind(4, row.ip).bind(5, row.text);
      event.run();
    }
    // Added, or else widened: which one it was counts the table's rows without a scan.
    Statement& add_name = db->prepare(
        "INSERT OR IGNORE INTO name(mac, source, name, first_seen, last_seen) "
        "VALUES(?1, ?2, ?3, ?4, ?5)");
    Statement& widen_name = db->prepare(
        "UPDATE name SET first_seen = min(first_seen, ?4), last_seen = max(last_seen, ?5) "
        "WHERE mac = ?1 AND source = ?2 AND name = ?3");
    for (const auto& [key, times] : pending_names) {
      add_name.bind(1, std::get<0>(key))
          .bind(2, std::get<1>(key))
          .bind(3, std::get<2>(key))
          .bind(4, times.first)
          .bind(5, times.second);
      add_name.run();
      if (db->changes() > 0) {
        ++names_added;
        continue;
      }
      widen_name.bind(1, std::get<0>(key))
          .bind(2, std::get<1>(key))
          .bind(3, std::get<2>(key))
          .bind(4, times.first)
          .bind(5, times.second);
      widen_name.run();
    }
    Statement& station = db->prepare(
        "INSERT INTO station(mac, first_seen, last_seen) VALUES(?1, ?2, ?3) "
        "ON CONFLICT(mac) DO UPDATE SET first_seen = min(first_seen, excluded.first_seen), "
        "last_seen = max(last_seen, excluded.last_seen)");
    for (const std::uint64_t mac : station_rows) {
      const StationState& state = stations.at(mac);
      station.bind(1, mac_text(mac)).bind(2, state.first_seen).bind(3, state.last_seen);
      station.run();
    }
    Statement& day = db->prepare(
        "INSERT INTO day(day, stations, new_stations) VALUES(?1, ?2, ?3) "
        "ON CONFLICT(day) DO UPDATE SET stations = stations + excluded.stations, "
        "new_stations = new_stations + excluded.new_stations");
    for (const auto& [start, counts] : day_deltas) {
      day.bind(1, start)
          .bind(2, static_cast<std::int64_t>(counts.first))
          .bind(3, static_cast<std::int64_t>(counts.second));
      day.run();
    }
    db->exec("COMMIT");
  } catch (const SqliteError& e) {
    // A failed COMMIT (a full disk) may leave the transaction open; roll back what is left.
    if (sqlite3_get_autocommit(db->get()) == 0) {
      sqlite3_exec(db->get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    write_errors.fetch_add(rows, std::memory_order_relaxed);
    failed(e.what());
    return false;
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  tracker.written(moved);
  for (const std::uint64_t mac : station_rows) {
    StationState& state = stations.at(mac);
    state.written_last_seen = state.last_seen;
  }
  event_rows.fetch_add(pending_events.size(), std::memory_order_relaxed);
  name_rows.fetch_add(names_added, std::memory_order_relaxed);
  holding_rows.fetch_add(inserted, std::memory_order_relaxed);
  dirty_stations.clear();
  day_deltas.clear();
  pending_events.clear();
  pending_names.clear();
  {
    std::scoped_lock lock(stats_mutex);
    ++flushes;
    flush_seconds_sum += seconds;
    for (std::size_t i = 0; i < kFlushBuckets.size(); ++i) {
      if (seconds <= kFlushBuckets[i]) ++flush_buckets[i];
    }
  }
  if (!failure_cause.empty()) {
    failure_cause.clear();
    emit(kWrittenAgain + std::to_string(rows) + " rows waited");
  }
  return true;
}

void HistoryStore::Impl::failed(const std::string& message) {
  // One line per cause: a disk that stays full says so once, not once a second.
  if (message == failure_cause) return;
  failure_cause = message;
  emit(kWriteFailed + message);
}

std::int64_t HistoryStore::Impl::delete_batches(const std::string& sql,
                                                std::initializer_list<std::int64_t> values,
                                                std::int64_t batch, bool once) {
  std::int64_t deleted = 0;
  for (;;) {
    db->exec("BEGIN IMMEDIATE");
    int changed = 0;
    try {
      // The values first, then the batch size.
      Statement& statement = db->prepare(sql);
      int index = 1;
      for (const std::int64_t value : values) statement.bind(index++, value);
      statement.bind(index, batch);
      statement.run();
      changed = db->changes();
      db->exec("COMMIT");
    } catch (...) {
      if (sqlite3_get_autocommit(db->get()) == 0) {
        sqlite3_exec(db->get(), "ROLLBACK", nullptr, nullptr, nullptr);
      }
      throw;
    }
    deleted += changed;
    if (once || changed < batch) return deleted;
  }
}

std::int64_t HistoryStore::Impl::first_holding_since(std::int64_t time) {
  // Ids grow with first_seen (rows are opened as sightings come, a few seconds out of order at
  // most), so a binary search over ids finds where first_seen passes `time`; a row missed by
  // the disorder goes at the next pass.
  Statement& at_or_after =
      db->prepare("SELECT id, first_seen FROM holding WHERE id >= ?1 ORDER BY id LIMIT 1");
  std::int64_t low = 0;
  std::int64_t high = db->integer("SELECT coalesce(max(id), 0) + 1 FROM holding");
  while (low < high) {
    const std::int64_t middle = low + (high - low) / 2;
    at_or_after.bind(1, middle);
    const bool found = at_or_after.step();
    const std::int64_t id = found ? at_or_after.integer(0) : high;
    const bool before = found && at_or_after.integer(1) < time;
    at_or_after.reset();
    if (before) {
      low = id + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

std::uint64_t HistoryStore::Impl::used_bytes() {
  const std::int64_t pages =
      db->integer("PRAGMA page_count") - db->integer("PRAGMA freelist_count");
  return static_cast<std::uint64_t>(std::max<std::int64_t>(pages, 0) *
                                    db->integer("PRAGMA page_size"));
}

void HistoryStore::Impl::retain(std::int64_t now) {
  // Only rows below the first one opened after the cutoff can be old enough, so that a pass
  // with nothing to delete reads a few pages, not the whole table.
  const std::string delete_holdings =
      "DELETE FROM holding WHERE id IN (SELECT id FROM holding "
      "WHERE id < ?1 AND open = 0 AND last_seen < ?2 ORDER BY id LIMIT ?3)";
  const std::string delete_events =
      "DELETE FROM event WHERE id IN (SELECT id FROM event WHERE time < ?1 ORDER BY time LIMIT ?2)";
  try {
    // Age first: closed holdings, events, names and day counts older than keep_days. Open
    // holdings never go by age.
    const std::int64_t cutoff =
        now - std::chrono::duration_cast<std::chrono::seconds>(options.keep_days).count();
    holding_rows.fetch_sub(static_cast<std::uint64_t>(
        delete_batches(delete_holdings, {first_holding_since(cutoff), cutoff})));
    event_rows.fetch_sub(static_cast<std::uint64_t>(delete_batches(delete_events, {cutoff})));
    const std::int64_t names = delete_batches(
        "DELETE FROM name WHERE (mac, source, name) IN (SELECT mac, source, name FROM name "
        "WHERE last_seen < ?1 LIMIT ?2)",
        {cutoff});
    name_rows.fetch_sub(static_cast<std::uint64_t>(names));
    delete_batches("DELETE FROM day WHERE day IN (SELECT day FROM day WHERE day < ?1 LIMIT ?2)",
                   {day_of(cutoff)});

    // Then size: the oldest rows of whichever of holding and event is older, a batch at a
    // time, until the pages in use fit max_bytes.
    std::int64_t size_deleted = 0;
    for (std::uint64_t used = used_bytes(); used > options.max_bytes; used = used_bytes()) {
      // About as many rows as the excess holds, so that the last batch does not take far more
      // than needed; never more than a batch.
      const std::uint64_t rows = holding_rows + event_rows;
      const std::int64_t batch = std::clamp<std::int64_t>(
          static_cast<std::int64_t>((used - options.max_bytes) * std::max<std::uint64_t>(rows, 1) /
                                    used) +
              1,
          1, kRetentionBatch);
      // The time of each table's oldest row that may go; none when the table has none.
      constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
      Statement& oldest_holding =
          db->prepare("SELECT last_seen FROM holding WHERE open = 0 ORDER BY id LIMIT 1");
      const std::int64_t holding_time = oldest_holding.step() ? oldest_holding.integer(0) : kNone;
      oldest_holding.reset();
      Statement& oldest_event = db->prepare("SELECT time FROM event ORDER BY id LIMIT 1");
      const std::int64_t event_time = oldest_event.step() ? oldest_event.integer(0) : kNone;
      oldest_event.reset();
      if (holding_time == kNone && event_time == kNone) break;  // only open holdings left
      std::int64_t deleted;
      if (holding_time <= event_time) {
        deleted = delete_batches(
            "DELETE FROM holding WHERE id IN "
            "(SELECT id FROM holding WHERE open = 0 ORDER BY id LIMIT ?1)",
            {}, batch, true);
        holding_rows.fetch_sub(static_cast<std::uint64_t>(deleted));
      } else {
        deleted = delete_batches(
            "DELETE FROM event WHERE id IN (SELECT id FROM event ORDER BY id LIMIT ?1)", {}, batch,
            true);
        event_rows.fetch_sub(static_cast<std::uint64_t>(deleted));
      }
      size_deleted += deleted;
      if (deleted == 0) break;
    }
    if (size_deleted > 0) {
      emit(kOverMaxMb + std::to_string(size_deleted) + " rows deleted");
    }
    // The freed pages go back to the file system (auto_vacuum is incremental).
    if (db->integer("PRAGMA freelist_count") > 0) db->exec("PRAGMA incremental_vacuum");
  } catch (const SqliteError& e) {
    failed(e.what());
  }
}

std::unique_ptr<Connection> HistoryStore::Impl::borrow() const {
  {
    std::unique_lock lock(pool_mutex);
    pool_cv.wait(lock, [this] { return !idle_readers.empty() || open_readers < kReadConnections; });
    if (!idle_readers.empty()) {
      auto connection = std::move(idle_readers.back());
      idle_readers.pop_back();
      return connection;
    }
    ++open_readers;
  }
  try {
    auto connection = std::make_unique<Connection>(options.path, true);
    sqlite3_busy_timeout(connection->get(), kReaderBusyMs);
    return connection;
  } catch (...) {
    {
      std::scoped_lock lock(pool_mutex);
      --open_readers;
    }
    pool_cv.notify_one();
    throw;
  }
}

void HistoryStore::Impl::give_back(std::unique_ptr<Connection> connection) const {
  {
    std::scoped_lock lock(pool_mutex);
    idle_readers.push_back(std::move(connection));
  }
  pool_cv.notify_one();
}

namespace {

// A read connection for one query, returned to the pool when done.
class Reader {
 public:
  Reader(std::unique_ptr<Connection> connection,
         std::function<void(std::unique_ptr<Connection>)> give_back)
      : connection_(std::move(connection)), give_back_(std::move(give_back)) {}
  ~Reader() { give_back_(std::move(connection_)); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  Connection& operator*() { return *connection_; }
  Connection* operator->() { return connection_.get(); }

 private:
  std::unique_ptr<Connection> connection_;
  std::function<void(std::unique_ptr<Connection>)> give_back_;
};

}  // namespace

HistoryStore::HistoryStore(HistoryOptions options, const platform::Clock& clock, LogHook log)
    : impl_(std::make_unique<Impl>(std::move(options), clock, std::move(log))) {
  try {
    impl_->open();
  } catch (const std::exception& e) {
    throw HistoryError(impl_->options.path + ": " + e.what());
  }
  impl_->writer = std::jthread([impl = impl_.get()] { impl->run(); });
}

HistoryStore::~HistoryStore() { Stop(); }

bool HistoryStore::created() const { return impl_->created; }

void HistoryStore::Seen(const Sighting& sighting) {
  const auto mac = parse_mac(sighting.mac);
  const auto ip = parse_address(sighting.ip);
  std::scoped_lock lock(impl_->queue_mutex);
  if (impl_->stopping) return;
  if (!mac || !ip) {
    ++impl_->not_parsed;
    return;
  }
  if (impl_->queued_sightings.size() >= impl_->options.max_queued) {
    ++impl_->dropped;
    return;
  }
  impl_->queued_sightings.push_back(
      QueuedSighting{*mac, *ip, sighting.vlan, unix_seconds(sighting.at)});
}

void HistoryStore::Raised(EventRecord event) {
  std::scoped_lock lock(impl_->queue_mutex);
  if (impl_->stopping) return;
  if (impl_->queued_events.size() >= impl_->options.max_queued) {
    ++impl_->dropped;
    return;
  }
  impl_->queued_events.push_back(std::move(event));
}

void HistoryStore::Named(NameRecord name) {
  std::scoped_lock lock(impl_->queue_mutex);
  if (impl_->stopping) return;
  if (impl_->queued_names.size() >= impl_->options.max_queued) {
    ++impl_->dropped;
    return;
  }
  impl_->queued_names.push_back(std::move(name));
}

void HistoryStore::Seed(std::vector<Sighting> stations) {
  for (const Sighting& station : stations) Seen(station);
}

void HistoryStore::Flush() {
  std::unique_lock lock(impl_->queue_mutex);
  if (impl_->stopping || impl_->writer_done) return;
  const std::uint64_t ticket = ++impl_->flush_requested;
  impl_->queue_cv.notify_one();
  impl_->done_cv.wait(lock, [&] { return impl_->flush_done >= ticket || impl_->writer_done; });
}

void HistoryStore::Stop() {
  std::scoped_lock stop_lock(impl_->stop_mutex);
  {
    std::scoped_lock lock(impl_->queue_mutex);
    impl_->stopping = true;
  }
  impl_->queue_cv.notify_one();
  if (impl_->writer.joinable()) impl_->writer.join();
}

std::vector<Holding> HistoryStore::Holdings(const HoldingQuery& query) const {
  Sql sql{"SELECT id, mac, ip, vlan, first_seen, last_seen, open FROM holding", {}};
  if (!query.ip.empty()) {
    sql.where("ip = ?");
    sql.values.emplace_back(stored_ip(query.ip));
  }
  if (!query.mac.empty()) {
    sql.where("mac = ?");
    sql.values.emplace_back(stored_mac(query.mac));
  }
  if (query.at) {
    sql.where("first_seen <= ? AND (last_seen >= ? OR open = 1)");
    sql.values.emplace_back(*query.at);
    sql.values.emplace_back(*query.at);
  }
  if (query.until) {
    sql.where("first_seen <= ?");
    sql.values.emplace_back(*query.until);
  }
  if (query.since) {
    sql.where("(last_seen >= ? OR open = 1)");
    sql.values.emplace_back(*query.since);
  }
  if (query.before_id) {
    sql.where("id < ?");
    sql.values.emplace_back(*query.before_id);
  }
  sql.text += " ORDER BY id DESC LIMIT ? OFFSET ?";
  sql.values.emplace_back(static_cast<std::int64_t>(query.limit));
  sql.values.emplace_back(static_cast<std::int64_t>(query.offset));

  Reader reader(impl_->borrow(), [this](auto c) { impl_->give_back(std::move(c)); });
  Statement& statement = reader->prepare(sql.text);
  ResetOnExit reset(statement);
  sql.bind_all(statement);
  std::vector<Holding> holdings;
  while (statement.step()) {
    holdings.push_back(Holding{statement.integer(0), statement.text(1), statement.text(2),
                               static_cast<std::uint16_t>(statement.integer(3)),
                               statement.integer(4), statement.integer(5),
                               statement.integer(6) != 0});
  }
  return holdings;
}

std::vector<Event> HistoryStore::Events(const EventQuery& query) const {
  Sql sql{"SELECT id, time, kind, mac, ip, text FROM event", {}};
  if (!query.kind.empty()) {
    sql.where("kind = ?");
    sql.values.emplace_back(query.kind);
  }
  if (!query.mac.empty()) {
    sql.where("mac = ?");
    sql.values.emplace_back(stored_mac(query.mac));
  }
  if (!query.ip.empty()) {
    sql.where("ip = ?");
    sql.values.emplace_back(stored_ip(query.ip));
  }
  if (query.since) {
    sql.where("time >= ?");
    sql.values.emplace_back(*query.since);
  }
  if (query.until) {
    sql.where("time <= ?");
    sql.values.emplace_back(*query.until);
  }
  if (query.before_id) {
    sql.where("id < ?");
    sql.values.emplace_back(*query.before_id);
  }
  sql.text += " ORDER BY id DESC LIMIT ? OFFSET ?";
  sql.values.emplace_back(static_cast<std::int64_t>(query.limit));
  sql.values.emplace_back(static_cast<std::int64_t>(query.offset));

  Reader reader(impl_->borrow(), [this](auto c) { impl_->give_back(std::move(c)); });
  Statement& statement = reader->prepare(sql.text);
  ResetOnExit reset(statement);
  sql.bind_all(statement);
  std::vector<Event> events;
  while (statement.step()) {
    events.push_back(Event{statement.integer(0), statement.integer(1), statement.text(2),
                           statement.text(3), statement.text(4), statement.text(5)});
  }
  return events;
}

std::vector<Name> HistoryStore::Names(std::string_view mac) const {
  Reader reader(impl_->borrow(), [this](auto c) { impl_->give_back(std::move(c)); });
  Statement& statement = reader->prepare(
      "SELECT source, name, first_seen, last_seen FROM name WHERE mac = ?1 "
      "ORDER BY last_seen DESC, first_seen DESC");
  ResetOnExit reset(statement);
  statement.bind(1, stored_mac(mac));
  std::vector<Name> names;
  while (statement.step()) {
    names.push_back(
        Name{statement.text(0), statement.text(1), statement.integer(2), statement.integer(3)});
  }
  return names;
}

std::vector<DayCount> HistoryStore::Days(std::int64_t from, std::int64_t to) const {
  std::map<std::int64_t, DayCount> stored;
  {
    Reader reader(impl_->borrow(), [this](auto c) { impl_->give_back(std::move(c)); });
    Statement& statement = reader->prepare(
        "SELECT day, stations, new_stations FROM day WHERE day >= ?1 AND day < ?2 ORDER BY day");
    ResetOnExit reset(statement);
    statement.bind(1, day_of(from)).bind(2, to);
    while (statement.step()) {
      stored[statement.integer(0)] =
          DayCount{statement.integer(0), static_cast<std::uint64_t>(statement.integer(1)),
                   static_cast<std::uint64_t>(statement.integer(2))};
    }
  }
  // A hundred years at most, so that a wild range cannot ask for gigabytes.
  constexpr std::int64_t kMaxDays = 36'600;
  std::vector<DayCount> days;
  for (std::int64_t day = day_of(from); day < to && std::ssize(days) < kMaxDays;
       day += kSecondsPerDay) {
    const auto found = stored.find(day);
    days.push_back(found != stored.end() ? found->second : DayCount{day, 0, 0});
  }
  return days;
}

std::optional<std::int64_t> HistoryStore::FirstSeen(std::string_view mac) const {
  Reader reader(impl_->borrow(), [this](auto c) { impl_->give_back(std::move(c)); });
  Statement& statement = reader->prepare("SELECT first_seen FROM station WHERE mac = ?1");
  ResetOnExit reset(statement);
  statement.bind(1, stored_mac(mac));
  if (!statement.step()) return std::nullopt;
  return statement.integer(0);
}

HistoryCounts HistoryStore::Counts() const {
  HistoryCounts counts;
  counts.holding_rows = impl_->holding_rows.load(std::memory_order_relaxed);
  counts.event_rows = impl_->event_rows.load(std::memory_order_relaxed);
  counts.name_rows = impl_->name_rows.load(std::memory_order_relaxed);
  counts.write_errors_total = impl_->write_errors.load(std::memory_order_relaxed);
  std::scoped_lock lock(impl_->stats_mutex);
  counts.flushes = impl_->flushes;
  counts.flush_seconds_sum = impl_->flush_seconds_sum;
  counts.flush_buckets = impl_->flush_buckets;
  return counts;
}

}  // namespace hw::history
