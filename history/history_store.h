#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hw::platform {
class Clock;
}

namespace hw::history {

using TimePoint = std::chrono::system_clock::time_point;

// Where the store keeps its file and how long it keeps rows.
struct HistoryOptions {
  std::string path;  // the SQLite file, absolute
  std::chrono::days keep_days{400};
  std::uint64_t max_bytes = std::uint64_t{1024} << 20;
  // A station unseen for longer than this ends its holding; the next sighting opens a new one.
  std::chrono::minutes gap{60};
  // Sightings, events and names are written at most this often, in one transaction.
  std::chrono::milliseconds flush_interval{1000};
  // An open holding's last_seen is written at most this often (and when it ends, and at stop).
  std::chrono::seconds open_refresh{60};
  // Retention (age and size) runs this often, a small batch of rows per transaction.
  std::chrono::seconds retention_interval{60};
  // Sightings, events and names queued, and rows waiting for a write that failed, at most;
  // past it new ones are dropped and counted. About 40 bytes a sighting.
  std::size_t max_queued = 1'000'000;
};

// A station seen with an address: IPv4 dotted, or IPv6 in RFC 5952 form; vlan 0 when untagged.
// mac in the table's text form ("00A0C9-14C829").
struct Sighting {
  std::string mac;
  std::string ip;
  std::uint16_t vlan = 0;
  TimePoint at{};
};

// An alert as it was raised: kind "new", "changed", "conflict", "flipflop", "sweep", "hsrp",
// "stp", "cdp", "link", ...; text is its log line.
struct EventRecord {
  TimePoint time{};
  std::string kind;
  std::string mac;
  std::string ip;
  std::string text;
};

// A name a station went by; source "dns" or "dhcp" (later ones add theirs).
struct NameRecord {
  std::string mac;
  std::string source;
  std::string name;
  TimePoint at{};
};

// Rows as queries return them; times in Unix seconds (UTC).
struct Holding {
  std::int64_t id = 0;
  std::string mac;
  std::string ip;
  std::uint16_t vlan = 0;
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
  bool open = false;
};

struct Event {
  std::int64_t id = 0;
  std::int64_t time = 0;
  std::string kind;
  std::string mac;
  std::string ip;
  std::string text;
};

struct Name {
  std::string source;
  std::string name;
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
};

// One UTC day (its first second) with the stations seen that day and those seen first.
struct DayCount {
  std::int64_t day = 0;
  std::uint64_t stations = 0;
  std::uint64_t new_stations = 0;
};

// Which holdings a query wants; empty texts and unset times leave that filter out. Rows come
// newest first (by id, descending); before_id, when set, takes only rows with a smaller id, so
// that a long answer can be read a page at a time without OFFSET.
struct HoldingQuery {
  std::string ip;
  std::string mac;
  std::optional<std::int64_t> at;     // holdings covering this second
  std::optional<std::int64_t> since;  // holdings overlapping [since, until]
  std::optional<std::int64_t> until;
  std::optional<std::int64_t> before_id;
  std::size_t offset = 0;
  std::size_t limit = 100;
};

struct EventQuery {
  std::string kind;
  std::string mac;
  std::string ip;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<std::int64_t> before_id;
  std::size_t offset = 0;
  std::size_t limit = 100;
};

// What /metrics shows of the store.
struct HistoryCounts {
  std::uint64_t holding_rows = 0;
  std::uint64_t event_rows = 0;
  std::uint64_t name_rows = 0;
  // Rows of each failed write, counted again at each attempt (each is retried).
  std::uint64_t write_errors_total = 0;
  std::uint64_t flushes = 0;     // transactions written
  double flush_seconds_sum = 0;  // and the time they took
  // Cumulative counts of flushes taking at most each of kFlushBuckets seconds.
  std::array<std::uint64_t, 6> flush_buckets{};
};

// Upper bounds, in seconds, of the flush time histogram's buckets (+Inf is flushes).
inline constexpr std::array<double, 6> kFlushBuckets = {0.005, 0.025, 0.1, 0.5, 2.5, 10};

// Thrown when the file cannot be opened, created or migrated; what() says why.
class HistoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The LAN's memory: who held which address when, every alert, and every name a station went
// by, in one SQLite file (WAL). Sightings, events and names handed in on any thread are
// queued and written by the store's own writer thread, one transaction per flush interval at
// most; the caller never waits for the disk. Open holdings live in memory; their last_seen is
// written every open_refresh, when they end, and at Stop. A write that fails (a full disk, a
// read-only file) keeps its rows for the next flush, counts them, and logs one line per cause
// until it works again. Queries run on any thread, several at once, each on a read
// connection of its own.
class HistoryStore {
 public:
  using LogHook = std::function<void(std::string_view line)>;

  // Opens the file, creating and migrating its schema, and starts the writer. Throws
  // HistoryError. The clock and log must outlive the store.
  HistoryStore(HistoryOptions options, const platform::Clock& clock, LogHook log);
  // Stops when Stop was not called.
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Whether the file was created by this open: the owner then seeds it.
  bool created() const;

  // Cheap, never blocks on the disk, never throws; any thread.
  void Seen(const Sighting& sighting);
  void Raised(EventRecord event);
  void Named(NameRecord name);
  // The stations known before the store was: each an open holding from its last sighting.
  void Seed(std::vector<Sighting> stations);

  // Writes everything queued now and waits for it (tests and the stop).
  void Flush();
  // Writes what is queued and every open holding's last_seen, then ends the writer. Later
  // calls of Seen, Raised and Named are dropped.
  void Stop();

  // Queries read the file: what was handed in shows after the next flush, and an open row's
  // last_seen as of the last refresh (up to open_refresh behind; `open` says it goes on).
  // Each throws HistoryError when the file cannot be read.
  std::vector<Holding> Holdings(const HoldingQuery& query) const;
  std::vector<Event> Events(const EventQuery& query) const;
  // Every name of the station, newest first.
  std::vector<Name> Names(std::string_view mac) const;
  // The days in [from, to), oldest first, each with its counts (0 for a day without rows).
  std::vector<DayCount> Days(std::int64_t from, std::int64_t to) const;
  // The first time the station was seen, when it was.
  std::optional<std::int64_t> FirstSeen(std::string_view mac) const;

  HistoryCounts Counts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hw::history
