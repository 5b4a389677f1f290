// Saving and loading a host table of 100 000 stations, the largest network we plan for. The
// save includes the flush to disk, so its figure depends on the disk under the temporary
// directory as well. BM_SaveHostTablePeakMemory reports what one save adds to the resident
// size at its peak: "rss_before_kib" with the table filled, "save_peak_kib" the kernel's peak
// (VmHWM, reset just before the save) and "growth_pct" the one over the other.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hosts/host_table.h"
#include "hosts/host_table_file.h"
#include "platform/clock.h"
#include "platform/time_text.h"

namespace {

namespace fs = std::filesystem;
using hw::hosts::HostTable;

constexpr int kStations = 100'000;

class FixedClock final : public hw::platform::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(13);
  }
};

// Fields as the sighting handler fills them: a MAC of twelve hex digits, a vendor name
// (some non-ASCII, a few a single blank), an address, a host name for every third
// station, and a time within the last 20 days.
void fill(HostTable& table, const hw::platform::Clock& clock) {
  const char* vendors[] = {"Intel Corporate", "Cisco Systems, Inc",    "Hewlett Packard",
                           "Apple, Inc.",     "Gerätebau Müller GmbH", " "};
  hw::hosts::tentries entries;
  entries.reserve(kStations);
  for (int i = 0; i < kStations; ++i) {
    char mac[16];
    std::snprintf(mac, sizeof mac, "00A0C9-%06X", i);
    char ip[16];
    std::snprintf(ip, sizeof ip, "10.%d.%d.%d", i >> 16, (i >> 8) & 0xFF, i & 0xFF);
    hw::hosts::tentry entry;
    entry.MAC = mac;
    entry.IP = ip;
    entry.Vendor = vendors[i % 6];
    entry.HostName = i % 3 == 0 ? "host-" + std::to_string(i) + ".lan.example" : "";
    entry.LastSeen = hw::platform::time_text(clock.now() - std::chrono::minutes(i % 28'800));
    entries.push_back(std::move(entry));
  }
  table.lock().assign(std::move(entries));
}

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "hw-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path file() const { return path_ / "hostwarden.xml"; }

 private:
  fs::path path_;
};

void fail_on_log(benchmark::State& state, std::string_view line) {
  if (line.find("entries loaded.") == std::string_view::npos)
    state.SkipWithError(std::string(line).c_str());
}

void BM_SaveHostTable(benchmark::State& state) {
  FixedClock clock;
  HostTable table;
  fill(table, clock);
  BenchDir dir;
  const hw::hosts::XmlSaveContext context{
      .version_text = "0.1.0.0", .clock = clock, .log = [&](std::string_view line) {
        fail_on_log(state, line);
      }};
  for (auto _ : state) {
    hw::hosts::array_to_xml(table, dir.file(), context);
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(dir.file()));
  state.SetItemsProcessed(state.iterations() * kStations);
}
BENCHMARK(BM_SaveHostTable)->Unit(benchmark::kMillisecond);

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1 when it cannot be read.
long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Sets VmHWM back to the present resident size, so that it then shows the peak of what follows.
bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

void BM_SaveHostTablePeakMemory(benchmark::State& state) {
  FixedClock clock;
  HostTable table;
  fill(table, clock);
  BenchDir dir;
  const hw::hosts::XmlSaveContext context{
      .version_text = "0.1.0.0", .clock = clock, .log = [&](std::string_view line) {
        fail_on_log(state, line);
      }};
  // One save first, so the figures below show a save in a running service, not the first one.
  hw::hosts::array_to_xml(table, dir.file(), context);
  // Of the save that grew most.
  long before = 0;
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // What fill() and the save before freed stays in the heap unless given back: it would hide
    // the save's own growth.
    malloc_trim(0);
    const long rss = status_kib("VmRSS");
    if (!reset_peak()) state.SkipWithError("cannot reset VmHWM through /proc/self/clear_refs");
    state.ResumeTiming();
    hw::hosts::array_to_xml(table, dir.file(), context);
    state.PauseTiming();
    const long hwm = status_kib("VmHWM");
    if (before == 0 || hwm - rss > peak - before) {
      before = rss;
      peak = hwm;
    }
    state.ResumeTiming();
  }
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["save_peak_kib"] = static_cast<double>(peak);
  state.counters["growth_pct"] =
      before > 0 ? 100.0 * static_cast<double>(peak - before) / static_cast<double>(before) : 0;
}
BENCHMARK(BM_SaveHostTablePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadHostTable(benchmark::State& state) {
  FixedClock clock;
  BenchDir dir;
  {
    HostTable source;
    fill(source, clock);
    hw::hosts::array_to_xml(source, dir.file(),
                            {.version_text = "0.1.0.0",
                             .clock = clock,
                             .log = [&](std::string_view line) { fail_on_log(state, line); }});
  }
  const hw::hosts::XmlLoadContext context{
      .arp_maxdays = 30, .clock = clock, .log = [&](std::string_view line) {
        fail_on_log(state, line);
      }};
  HostTable table;
  for (auto _ : state) {
    hw::hosts::array_from_xml(table, dir.file(), context);
    benchmark::DoNotOptimize(table.lock().size());
  }
  state.SetItemsProcessed(state.iterations() * kStations);
}
BENCHMARK(BM_LoadHostTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
