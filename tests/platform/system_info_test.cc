#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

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

TEST(SystemInfoTest, BootTimeIsNowLessTheUptime) {
  const auto now = std::chrono::system_clock::now();
  const std::uint64_t before = GetUptimeMs();
  const auto boot = GetSystemBootTime(now);
  const std::uint64_t after = GetUptimeMs();
  EXPECT_LE(boot, now - std::chrono::milliseconds(before));
  EXPECT_GE(boot, now - std::chrono::milliseconds(after));
}

TEST(SystemInfoTest, StatusLinesGiveBytes) {
  const std::string status =
      "Name:\thostwarden\nVmPeak:\t  20000 kB\nVmRSS:\t   16384 kB\nVmPTE:\t      88 kB\n"
      "VmSwap:\t       0 kB\nThreads:\t5\nVmOdd:\t12 MB\nVmHuge:\t18014398509481984 kB";
  struct Case {
    const char* name;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"VmRSS", 16'777'216},     {"VmPTE", 90'112},        {"VmSwap", 0},
      {"VmRS", std::nullopt},                               // a prefix of a name is not the name
      {"Threads", std::nullopt},                            // not in kB
      {"VmOdd", std::nullopt},   {"VmHuge", std::nullopt},  // more bytes than 64 bits hold
      {"VmData", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_bytes(status, c.name), c.bytes);
  }
}

TEST(SystemInfoTest, OwnMemoryFiguresAreThoseTheKernelReports) {
  const std::uint64_t rss = GetWorkingSetSize();
  // A running test program has code and heap resident, and page tables to map them.
  EXPECT_GT(rss, 1u << 20);
  EXPECT_GT(GetPagedPoolUsage(), 0u);
  EXPECT_EQ(GetPagedPoolUsage() % 1024, 0u);
  EXPECT_EQ(rss % 1024, 0u);
}

}  // namespace
}  // namespace hw::platform
