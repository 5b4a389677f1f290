#pragma once

#include <chrono>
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

}  // namespace hw::web
