// What one ARP sighting costs the main thread: a known station in tables of 1 000 and 100 000
// entries, and a new station (no name lookup, channels off), which grows the table.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "alerts/activity_log.h"
#include "alerts/alert_router.h"
#include "alerts/mail_channel.h"
#include "alerts/script_channel.h"
#include "alerts/syslog_channel.h"
#include "hosts/host_table.h"
#include "hosts/name_lookups.h"
#include "hosts/resolver.h"
#include "platform/clock.h"
#include "service/arp_handler.h"
#include "service/settings.h"

namespace {

// Station i's MAC in table form: bits 24 to 39 of i after "02", then the low 24 bits, so i = 5
// gives "020000-000005" and i = 1 << 24 gives "020001-000000"; every i below 2^40 gets its own
// text.
std::string mac_of(std::size_t i) {
  char text[16];
  std::snprintf(text, sizeof text, "02%04zX-%06zX", (i >> 24) & 0xFFFF, i & 0xFFFFFF);
  return text;
}

// No name is ever known: the benchmark measures the table, not a resolver.
class NoNames final : public hw::hosts::Resolver {
 public:
  // Every reverse lookup answers nullopt.
  std::optional<hw::hosts::HostEntry> reverse_ipv4(std::string_view) const override {
    return std::nullopt;
  }
};

struct Fixture {
  explicit Fixture(std::size_t stations) {
    hw::service::Settings s;  // dns, syslog, scripts and mail all off
    s.program_dir = dir.string();
    // Published after the handler holds a reference to the store, so the handler reads these
    // settings when events arrive.
    settings->publish(s);
    hw::hosts::tentries entries;
    for (std::size_t i = 0; i < stations; ++i) {
      entries.push_back({.IP = "10.0.0.1",
                         .MAC = mac_of(i),
                         .Vendor = " ",
                         .LastSeen = "12/16/26 07:18:35",
                         .HostName = "pc.lan"});
    }
    // Replaces the table's contents under its lock, so every run starts with exactly `stations`
    // entries.
    table.lock().assign(std::move(entries));
  }

  std::filesystem::path dir = std::filesystem::temp_directory_path() / "hw-bench-arp";
  std::shared_ptr<hw::service::SettingsStore> settings =
      std::make_shared<hw::service::SettingsStore>();
  // The comma operator creates the directory before the log's path is formed; this works because
  // dir is declared, and so initialized, just above.
  hw::alerts::ActivityLog log{(std::filesystem::create_directories(dir), dir / "log.txt")};
  hw::hosts::HostTable table;
  hw::hosts::HostCounters counters;
  NoNames resolver;
  hw::hosts::NameLookups lookups{resolver, [](std::string_view) {}, {.workers = 0}};
  std::unique_ptr<hw::platform::Clock> clock = hw::platform::make_system_clock();
  hw::alerts::SyslogChannel syslog;
  hw::alerts::ScriptChannel scripts{log};
  hw::alerts::MailChannel mail{log};
  hw::alerts::AlertRouter alerts{log, syslog, scripts, mail};
  hw::service::ArpEventHandler handler{{.table = table,
                                        .counters = counters,
                                        .lookup_vendor = [](std::string_view) { return " "; },
                                        .lookups = lookups,
                                        .settings = *settings,
                                        .clock = *clock,
                                        .log = log,
                                        .alerts = alerts}};
};

// Each sighting names a station already in the table, with a later LastSeen.
void BM_KnownStation(benchmark::State& state) {
  const auto stations = static_cast<std::size_t>(state.range(0));
  Fixture f(stations);
  std::size_t i = 0;
  for (auto _ : state) {
    f.handler.HandleArpEvent(
        std::make_unique<hw::frames::tentry>(hw::frames::tentry{.IP = "10.0.0.1",
                                                                .MAC = mac_of(i),
                                                                .Vendor = "",
                                                                .LastSeen = "12/16/26 07:18:36",
                                                                .HostName = ""}));
    // 7919 is prime and divides neither 1 000 nor 100 000, so i visits every index once before
    // repeating: for 1 000 stations it runs 0, 919, 838, and so on.
    i = (i + 7919) % stations;  // spread over the whole table
  }
}
BENCHMARK(BM_KnownStation)->Arg(1'000)->Arg(100'000);

void BM_NewStation(benchmark::State& state) {
  Fixture f(static_cast<std::size_t>(state.range(0)));
  // Removes the log file left by an earlier run.
  std::filesystem::remove(f.dir / "log.txt");
  // Gives MACs from "020001-000000" up, while preloaded stations (at most 100 000, below 2^24) all
  // start "020000", so each sighting is a new station.
  std::size_t i = 1u << 24;  // beyond the stations already there
  for (auto _ : state) {
    f.handler.HandleArpEvent(
        std::make_unique<hw::frames::tentry>(hw::frames::tentry{.IP = "10.0.0.2",
                                                                .MAC = mac_of(i++),
                                                                .Vendor = "",
                                                                .LastSeen = "12/16/26 07:18:36",
                                                                .HostName = ""}));
  }
}
// Each new station writes its log line, as it does in service.
BENCHMARK(BM_NewStation)->Arg(1'000)->Arg(100'000);

}  // namespace

BENCHMARK_MAIN();
