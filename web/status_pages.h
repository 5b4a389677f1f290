#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hw::platform {
class AdapterStatistics;
}

namespace hw::web {

// The "/stats" page: the adapter's counters, one line each ("XMIT_OK=" + value + "<br>"), or
// "not supported<br>" where the adapter cannot tell; reloads every 5 seconds.
std::string BuildAdapterStatsPage(const platform::AdapterStatistics& statistics,
                                  std::string_view adapter_name);

// What one open capture lost.
struct CaptureLoss {
  std::string adapter_name;
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
  std::uint64_t dropped_by_interface = 0;
};

// The figures of the "/speed" page, gathered by the service.
struct SpeedFigures {
  std::string adapter_name;
  std::uint64_t link_speed = 0;  // bit/s; 0 while unknown
  std::chrono::system_clock::time_point system_boot_time;
  std::chrono::system_clock::time_point service_start_time;
  std::uint64_t working_set_bytes = 0;
  std::uint64_t paged_pool_bytes = 0;
  std::uint64_t arp_event_count = 0;
  std::uint64_t new_host_count = 0;
  // Each open capture's counts, and the events the main loop refused for a full queue.
  std::vector<CaptureLoss> captures;
  std::uint64_t refused_events = 0;
};

// The "/speed" status page; reloads every 5 seconds. Times in the log's form.
std::string BuildSpeedPage(const SpeedFigures& figures);

// One address in conflict: it passed from old_mac to new_mac at the time given; change is
// "moved" or "flip-flop".
struct ConflictLine {
  std::string ip;
  std::string change;
  std::string old_mac;
  std::string new_mac;
  std::chrono::system_clock::time_point at;

  bool operator==(const ConflictLine&) const = default;
};

// The "/conflicts" page: the addresses in conflict within the last window minutes, one table
// row each (table id "conflicts", each row with data-ip, data-old-mac and data-new-mac, which
// the table page reads to mark its rows), or a line saying conflicts are not watched. The
// count shown is the rows' and left_out's; with left_out, a line says how many more are not
// shown. Reloads every 30 seconds. Times in the log's form.
std::string BuildConflictsPage(const std::vector<ConflictLine>& conflicts, bool watched,
                               std::chrono::minutes window, std::size_t left_out = 0);

}  // namespace hw::web
