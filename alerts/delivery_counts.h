#pragma once

#include <atomic>
#include <cstdint>

namespace hw::alerts {

// What one channel did with the alerts it was given, since it was made: carried out (a
// datagram sent, a mail accepted by the server, a script started), failed, or refused because
// the channel's bounded queue was full. Workers that outlive their channel share it, so
// channels hold it through a std::shared_ptr. Any thread; each count is one relaxed atomic.
struct DeliveryCounts {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> refused{0};

  void count(std::atomic<std::uint64_t>& result) { result.fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace hw::alerts
