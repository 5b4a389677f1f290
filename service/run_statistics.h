#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "hosts/host_table.h"

namespace hw::service {

// The figures of one service run that the start-up, the handlers, the monitor and the status
// pages share. Each field is one atomic value: written on one thread, read on any.
struct RunStatistics {
  // When capture start-up began.
  std::atomic<std::chrono::system_clock::time_point> ServiceStartTime{};
  // Uptime in seconds at which the current daily period began.
  std::atomic<std::uint64_t> DailyMark{0};
  // The captured adapter's link speed in bit/s; 0 while unknown. 64 bits hold 10, 25 and
  // 100 Gbit/s.
  std::atomic<std::uint64_t> LinkSpeed{0};
  // Sightings handled and stations appended since start or the last daily reset.
  hosts::HostCounters counters;
};

}  // namespace hw::service
