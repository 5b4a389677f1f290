// The history store: what Seen costs the capture thread, and what a flush of 10^4 sightings
// costs the writer. Run with --generate DIR [holdings] [events] to build a store of 10^6
// holdings and 10^7 events and report its bytes per holding and the queries' p50/p99 (--query
// DIR [holdings] runs the queries again on that file), with --steady DIR [stations] [minutes]
// for the bytes written at a steady LAN, or with --memory DIR [stations] for the memory an
// open holding takes.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "history/history_store.h"
#include "tests/fakes/fake_clock.h"

// Queries are written with designated initializers, the filters not named keeping their
// defaults on purpose; GCC 12 warns about every member left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using hw::history::HistoryOptions;
using hw::history::HistoryStore;
using hw::history::Sighting;
using hw::history::TimePoint;
using namespace std::chrono_literals;

constexpr std::int64_t kT0 = 1'699'920'000;

TimePoint at(std::int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

std::string mac_of(int station) {
  char text[16];
  std::snprintf(text, sizeof text, "00A0C9-%06X", station);
  return text;
}

// Station s's address in round r: every round a station moves, so every round opens a row.
// One station in ten speaks IPv6.
std::string ip_of(int station, int round) {
  const int host = (station * 7 + round * 131) % 60'000;
  if (station % 10 == 0) {
    char text[48];
    std::snprintf(text, sizeof text, "2001:db8:%x::%x", round % 0xffff, station);
    return text;
  }
  return "10." + std::to_string(host / 250) + "." + std::to_string(host % 250) + "." +
         std::to_string(round % 250 + 1);
}

std::filesystem::path fresh_dir(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

HistoryOptions bench_options(const std::filesystem::path& dir) {
  HistoryOptions options;
  options.path = (dir / "history.sqlite").string();
  options.flush_interval = 1h;  // flushes come from the bench
  options.retention_interval = std::chrono::hours(24 * 365);
  options.keep_days = std::chrono::days(10'000);
  options.max_bytes = std::uint64_t{64} << 30;
  return options;
}

// The caller's side: a known station seen again, as the capture thread hands it over.
void BM_Seen(benchmark::State& state) {
  const auto dir = fresh_dir("hw-bench-history-seen");
  hw::fakes::FakeClock clock(at(kT0));
  HistoryStore store(bench_options(dir), clock, nullptr);
  int i = 0;
  for (auto _ : state) {
    store.Seen(Sighting{"00A0C9-14C829", "10.20.0.5", 0, at(kT0 + i / 1000)});
    if (++i % 100'000 == 0) {
      // Keeps the queue far from its bound, outside the timed part.
      state.PauseTiming();
      store.Flush();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Seen)->Threads(1);

// The writer's side: 10^4 sightings written in one flush. Steady: 10^4 stations seen again
// at their address (memory only, plus the open rows' last_seen every flush). Moving: each of
// them at a new address (10^4 rows ended and 10^4 inserted).
void BM_Flush10k(benchmark::State& state) {
  const bool moving = state.range(0) != 0;
  const auto dir = fresh_dir("hw-bench-history-flush");
  hw::fakes::FakeClock clock(at(kT0));
  auto options = bench_options(dir);
  options.open_refresh = 0s;
  HistoryStore store(options, clock, nullptr);
  std::vector<std::vector<Sighting>> rounds(4);
  for (int r = 0; r < 4; ++r) {
    for (int s = 0; s < 10'000; ++s) {
      rounds[r].push_back(Sighting{mac_of(s), ip_of(s, moving ? r : 0), 0, {}});
    }
  }
  std::int64_t second = kT0;
  for (auto _ : state) {
    state.PauseTiming();
    ++second;
    clock.advance(1s);
    for (Sighting sighting : rounds[second % 4]) {
      sighting.at = at(second);
      store.Seen(std::move(sighting));
    }
    state.ResumeTiming();
    store.Flush();
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_Flush10k)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("moving")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

int sqlite_exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) std::fprintf(stderr, "%s: %s\n", sql, error ? error : "?");
  sqlite3_free(error);
  return rc;
}

// Pages of each table and index, from SQLite's dbstat table.
void print_sizes(const std::string& path, std::int64_t holdings, std::int64_t events) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, sum(pgsize) FROM dbstat GROUP BY name ORDER BY name", -1,
                     &statement, nullptr);
  std::int64_t holding_bytes = 0;
  std::int64_t event_bytes = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const std::int64_t bytes = sqlite3_column_int64(statement, 1);
    std::printf("  %-20s %12lld bytes\n", name.c_str(), static_cast<long long>(bytes));
    if (name.starts_with("holding")) holding_bytes += bytes;
    if (name.starts_with("event")) event_bytes += bytes;
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  std::printf("holding with its indexes: %.1f bytes per holding (%lld holdings)\n",
              static_cast<double>(holding_bytes) / static_cast<double>(holdings),
              static_cast<long long>(holdings));
  if (events > 0) {
    std::printf("event with its indexes: %.1f bytes per event (%lld events)\n",
                static_cast<double>(event_bytes) / static_cast<double>(events),
                static_cast<long long>(events));
  }
  std::printf("file: %llu bytes\n",
              static_cast<unsigned long long>(std::filesystem::file_size(path)));
}

int query(const std::filesystem::path& dir, int rounds);

int generate(const std::filesystem::path& dir, std::int64_t holdings, std::int64_t events) {
  std::filesystem::create_directories(dir);
  auto options = bench_options(dir);
  std::filesystem::remove(options.path);
  std::filesystem::remove(options.path + "-wal");
  std::filesystem::remove(options.path + "-shm");
  const int stations = 10'000;
  const int rounds = static_cast<int>(std::max<std::int64_t>(holdings / stations, 1));
  const std::int64_t round_seconds = 8 * 3600;
  hw::fakes::FakeClock clock(at(kT0));
  {
    // Holdings through the store itself, a round of 10^4 moves per flush, so that pages fill
    // as they do in use.
    HistoryStore store(options, clock, nullptr);
    const auto started = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
      clock.advance(std::chrono::seconds(round_seconds));
      for (int s = 0; s < stations; ++s) {
        store.Seen(Sighting{mac_of(s), ip_of(s, r), 0, at(kT0 + r * round_seconds + s % 3600)});
        // Every station gets a new name every tenth round: 10 names each.
        if (s % 10 == r % 10) {
          store.Named({mac_of(s), "dns", "host-" + std::to_string(s) + "-" + std::to_string(r),
                       at(kT0 + r * round_seconds)});
        }
      }
      store.Flush();
    }
    store.Stop();
    std::printf("%d rounds of %d moves through the store: %.1f s\n", rounds, stations,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  print_sizes(options.path, static_cast<std::int64_t>(rounds) * stations, 0);

  if (events > 0) {
    // Events straight into the file: through the store they would take minutes and prove
    // nothing more about size or queries.
    const auto started = std::chrono::steady_clock::now();
    sqlite3* db = nullptr;
    sqlite3_open(options.path.c_str(), &db);
    sqlite_exec(db, "PRAGMA journal_mode = WAL");
    sqlite_exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO event(time, kind, mac, ip, text) VALUES(?1, ?2, ?3, ?4, ?5)",
                       -1, &insert, nullptr);
    static constexpr const char* kKinds[] = {"new", "changed", "flipflop", "conflict", "sweep"};
    const std::int64_t span = static_cast<std::int64_t>(rounds) * round_seconds;
    std::mt19937 random(1);
    for (std::int64_t i = 0; i < events; ++i) {
      const int s = static_cast<int>(random() % stations);
      const std::string mac = mac_of(s);
      const std::string ip = ip_of(s, static_cast<int>(i * rounds / events));
      const std::string text = std::string(kKinds[i % 5]) + " station " + ip + " " + mac;
      sqlite3_bind_int64(insert, 1, kT0 + i * span / events);
      sqlite3_bind_text(insert, 2, kKinds[i % 5], -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, mac.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, ip.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      if (i % 1'000'000 == 999'999) {
        sqlite_exec(db, "COMMIT");
        sqlite_exec(db, "BEGIN");
      }
    }
    sqlite3_finalize(insert);
    sqlite_exec(db, "COMMIT");
    sqlite_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
    std::printf("%lld events inserted: %.1f s\n", static_cast<long long>(events),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    print_sizes(options.path, static_cast<std::int64_t>(rounds) * stations, events);
  }

  return query(dir, rounds);
}

// Queries through the store on a generated file, on random stations, addresses and times.
int query(const std::filesystem::path& dir, int rounds) {
  const auto options = bench_options(dir);
  const int stations = 10'000;
  const std::int64_t round_seconds = 8 * 3600;
  hw::fakes::FakeClock clock(at(kT0 + (rounds + 1) * round_seconds));
  const auto opened = std::chrono::steady_clock::now();
  HistoryStore store(options, clock, nullptr);
  std::printf(
      "open (10^4 open rows loaded back): %.1f ms\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened).count());
  std::mt19937 random(2);
  const std::int64_t span = static_cast<std::int64_t>(rounds) * round_seconds;
  const struct {
    const char* name;
    std::function<std::size_t()> run;
  } queries[] = {
      {"who had ip at time",
       [&] {
         const int s = static_cast<int>(random() % stations);
         const int r = static_cast<int>(random() % rounds);
         return store.Holdings({.ip = ip_of(s, r), .at = kT0 + r * round_seconds + s % 3600})
             .size();
       }},
      {"a station's addresses (100)",
       [&] {
         return store.Holdings({.mac = mac_of(static_cast<int>(random() % stations))}).size();
       }},
      {"holdings newest page (100)", [&] { return store.Holdings({}).size(); }},
      {"holdings at a time, no filter (100)",
       [&] {
         return store.Holdings({.at = kT0 + static_cast<std::int64_t>(random() % span)}).size();
       }},
      {"a station's events (100)",
       [&] { return store.Events({.mac = mac_of(static_cast<int>(random() % stations))}).size(); }},
      {"events in an hour (100)",
       [&] {
         const std::int64_t since = kT0 + static_cast<std::int64_t>(random() % span);
         return store.Events({.since = since, .until = since + 3600}).size();
       }},
      {"events newest page (100)", [&] { return store.Events({}).size(); }},
      {"first seen",
       [&] {
         return store.FirstSeen(mac_of(static_cast<int>(random() % stations))).has_value()
                    ? std::size_t{1}
                    : std::size_t{0};
       }},
      {"names", [&] { return store.Names(mac_of(static_cast<int>(random() % stations))).size(); }},
      {"days (a year)", [&] { return store.Days(kT0, kT0 + 365 * 86'400).size(); }},
  };
  for (const auto& query : queries) {
    std::vector<double> times;
    std::size_t rows = 0;
    for (int i = 0; i < 1000; ++i) {
      const auto started = std::chrono::steady_clock::now();
      rows += query.run();
      times.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count());
    }
    std::printf("%-38s p50 %8.3f ms  p99 %8.3f ms  (%.1f rows each)\n", query.name,
                percentile(times, 0.5), percentile(times, 0.99), static_cast<double>(rows) / 1000);
  }
  // A retention pass that finds nothing old enough: the cost every retention interval.
  auto retain_options = options;
  store.Stop();
  retain_options.retention_interval = 1s;
  HistoryStore retaining(retain_options, clock, nullptr);
  clock.advance(2s);
  const auto started = std::chrono::steady_clock::now();
  retaining.Flush();
  std::printf("retention pass, nothing to delete: %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                  .count());
  return 0;
}

std::uint64_t io_field(const char* field) {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == field) return value;
  }
  return 0;
}

// A steady LAN on a clock that runs as fast as the writer: each station seen every 30 s,
// a flush a second, open rows refreshed every 60 s, and a few stations moving.
int steady(const std::filesystem::path& dir, int stations, int minutes) {
  std::filesystem::create_directories(dir);
  auto options = bench_options(dir);
  options.retention_interval = 60s;
  std::filesystem::remove(options.path);
  hw::fakes::FakeClock clock(at(kT0));
  HistoryStore store(options, clock, nullptr);
  for (int s = 0; s < stations; ++s) store.Seen(Sighting{mac_of(s), ip_of(s, 0), 0, at(kT0)});
  store.Flush();
  const std::uint64_t written_before = io_field("write_bytes:");
  const std::uint64_t wchar_before = io_field("wchar:");
  const int seconds = minutes * 60;
  for (int second = 1; second <= seconds; ++second) {
    clock.advance(1s);
    for (int s = second % 30; s < stations; s += 30) {
      // One station in a thousand moves each time it is seen.
      const int round = (s % 1000 == 7) ? second : 0;
      store.Seen(Sighting{mac_of(s), ip_of(s, round), 0, at(kT0 + second)});
    }
    store.Flush();
  }
  const double write_bytes = static_cast<double>(io_field("write_bytes:") - written_before);
  const double wchar = static_cast<double>(io_field("wchar:") - wchar_before);
  std::printf(
      "%d stations, %d simulated minutes: %.1f KB/s to the disk (write_bytes), "
      "%.1f KB/s written (wchar)\n",
      stations, minutes, write_bytes / seconds / 1024, wchar / seconds / 1024);
  return 0;
}

std::uint64_t resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// The writer's memory for open holdings: 10^6 stations each holding one address.
int memory(const std::filesystem::path& dir, int stations) {
  std::filesystem::create_directories(dir);
  auto options = bench_options(dir);
  std::filesystem::remove(options.path);
  hw::fakes::FakeClock clock(at(kT0));
  HistoryStore store(options, clock, nullptr);
  store.Flush();
  const std::uint64_t before = resident_kb();
  for (int start = 0; start < stations; start += 100'000) {
    for (int s = start; s < std::min(stations, start + 100'000); ++s) {
      const std::string ip = "10." + std::to_string(s >> 16) + "." +
                             std::to_string((s >> 8) & 255) + "." + std::to_string(s & 255);
      store.Seen(Sighting{mac_of(s), ip, 0, at(kT0)});
    }
    store.Flush();
  }
  const std::uint64_t after = resident_kb();
  const std::uint64_t open_rows = store.Holdings({.at = kT0, .limit = 2'000'000}).size();
  std::printf("%llu open holdings: %.0f bytes each (resident set, SQLite's page cache included)\n",
              static_cast<unsigned long long>(open_rows),
              static_cast<double>(after - before) * 1024 / static_cast<double>(open_rows));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--generate") {
    return generate(argv[2], argc >= 4 ? std::stoll(argv[3]) : 1'000'000,
                    argc >= 5 ? std::stoll(argv[4]) : 10'000'000);
  }
  if (argc >= 3 && std::string(argv[1]) == "--query") {
    return query(argv[2], argc >= 4 ? std::stoi(argv[3]) / 10'000 : 100);
  }
  if (argc >= 3 && std::string(argv[1]) == "--memory") {
    return memory(argv[2], argc >= 4 ? std::stoi(argv[3]) : 1'000'000);
  }
  if (argc >= 3 && std::string(argv[1]) == "--steady") {
    return steady(argv[2], argc >= 4 ? std::stoi(argv[3]) : 10'000,
                  argc >= 5 ? std::stoi(argv[4]) : 10);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
