#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <fstream>

namespace hw::platform {
namespace {

// The kernel's own uptime in milliseconds, to a hundredth of a second.
std::uint64_t proc_uptime_ms() {
  double seconds = 0;
  std::ifstream("/proc/uptime") >> seconds;
  return static_cast<std::uint64_t>(seconds * 1000);
}

TEST(SystemInfoTest, UptimeCountsMillisecondsSinceBoot) {
  const std::uint64_t before = proc_uptime_ms();
  const std::uint64_t uptime = GetUptimeMs();
  const std::uint64_t after = proc_uptime_ms();
  EXPECT_GE(uptime + 10, before);
  EXPECT_LE(uptime, after + 10);
  EXPECT_LE(uptime, GetUptimeMs());
}

}  // namespace
}  // namespace hw::platform
