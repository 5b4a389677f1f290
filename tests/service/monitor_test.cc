#include "service/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "alerts/activity_log.h"
#include "platform/adapter_statistics.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_channels.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fixed_local_time.h"
#include "tests/fakes/log_texts.h"
#include "tests/fakes/temp_dir.h"

namespace hw::service {
namespace {

using namespace std::chrono_literals;

TEST(DailyScriptConditionTest, FiresOncePerDailyPeriodInTheConfiguredMinute) {
  DailyScriptCondition condition;
  struct Step {
    const char* long_time;
    const char* script_daily;
    std::uint64_t mark;
    bool due;
  } steps[] = {
      {"06:29:59", "06:30", 0, false},
      {"06:30:00", "06:30", 0, true},
      {"06:30:01", "06:30", 0, false},  // once, not once a second
      {"06:30:59", "06:30", 0, false},
      {"06:30:00", "06:30", 86'400, true},  // the next daily period
      {"06:30:00", "", 172'800, false},     // empty never matches
      {"06:30:00", "6:30", 172'800, false},
      {"6:30:00 AM", "06:30", 172'800, false},  // a locale without leading zeros
      {"10:30:00 PM", "10:30", 172'800, true},
      {"25:00:00", "25:00", 259'200, true},  // whatever the clock text says
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.long_time) + " / " + s.script_daily);
    EXPECT_EQ(condition.due(s.long_time, s.script_daily, s.mark), s.due);
  }
}

// The link speed of hw0 in units of 100 bit/s, unknown for the first failures queries.
class FakeLink final : public platform::AdapterStatistics {
 public:
  std::optional<std::uint64_t> QueryAdapterOid(std::uint32_t oid,
                                               std::string_view device_name) const override {
    ++queries;
    if (oid != platform::OID_GEN_LINK_SPEED || device_name != "hw0") return std::nullopt;
    if (failures > 0) {
      --failures;
      return std::nullopt;
    }
    return units;
  }
  mutable std::atomic<int> queries = 0;
  mutable std::atomic<int> failures = 0;
  std::uint64_t units = 1'000'000;
};

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::use_utc_and_c_locale();
    configure("");
  }

  void configure(const std::string& script_daily) {
    Settings s;
    s.program_dir = dir_.path().string();
    s.script_daily = script_daily;
    settings_.publish(s);
  }

  // Midnight UTC on a day of the test plus the time of day given.
  static std::chrono::system_clock::time_point at(std::chrono::seconds time_of_day) {
    return std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + time_of_day;
  }

  fakes::TempDir dir_;
  alerts::ActivityLog log_{dir_.path() / "log.txt"};
  SettingsStore settings_;
  RunStatistics statistics_;
  FakeLink link_;
  fakes::FakeScriptRunner scripts_;
  fakes::FakeClock clock_{at(0s)};
  Monitor monitor_{{.settings = settings_,
                    .statistics = statistics_,
                    .adapters = link_,
                    .adapter_name = [] { return std::string("hw0"); },
                    .scripts = scripts_,
                    .log = log_,
                    .clock = clock_}};
};

TEST_F(MonitorTest, LinkSpeedIsReadUntilKnownThenKept) {
  link_.failures = 2;
  monitor_.tick(at(1s), 10);
  monitor_.tick(at(2s), 11);
  EXPECT_EQ(statistics_.LinkSpeed, 0u);
  monitor_.tick(at(3s), 12);
  EXPECT_EQ(statistics_.LinkSpeed, 100'000'000u);
  link_.units = 100'000'000;  // 10 Gbit/s now: not read again until the next start
  monitor_.tick(at(4s), 13);
  EXPECT_EQ(link_.queries, 3);
  EXPECT_EQ(statistics_.LinkSpeed, 100'000'000u);
  statistics_.LinkSpeed = 0;  // as a capture start sets it
  monitor_.tick(at(5s), 14);
  EXPECT_EQ(statistics_.LinkSpeed, 10'000'000'000u);
}

TEST_F(MonitorTest, CountersAreClearedOneDayOfUptimeAfterTheMark) {
  statistics_.DailyMark = 1000;
  statistics_.counters.ArpEventCount = 7;
  statistics_.counters.NewHostCount = 3;
  monitor_.tick(at(1s), 1000 + 86'399);
  EXPECT_EQ(statistics_.counters.ArpEventCount, 7u);
  EXPECT_EQ(statistics_.counters.NewHostCount, 3u);
  EXPECT_EQ(statistics_.DailyMark, 1000u);
  // A pass that comes late starts the new period where it runs.
  monitor_.tick(at(2s), 1000 + 86'402);
  EXPECT_EQ(statistics_.counters.ArpEventCount, 0u);
  EXPECT_EQ(statistics_.counters.NewHostCount, 0u);
  EXPECT_EQ(statistics_.DailyMark, 87'402u);
  statistics_.counters.ArpEventCount = 1;
  monitor_.tick(at(3s), 87'402 + 86'399);
  EXPECT_EQ(statistics_.counters.ArpEventCount, 1u);
}

TEST_F(MonitorTest, DailyScriptStartsOnceInItsMinuteEachPeriod) {
  configure("06:30");
  std::uint64_t uptime = 100;
  for (auto t = at(6h + 29min); t < at(6h + 32min); t += 1s) monitor_.tick(t, ++uptime);
  EXPECT_EQ(scripts_.daily, std::vector<std::string>{dir_.path().string()});
  // The same minute of the next day, in the next daily period.
  uptime = 100 + 86'400;
  for (auto t = at(24h + 6h + 30min); t < at(24h + 6h + 31min); t += 1s) {
    monitor_.tick(t, ++uptime);
  }
  EXPECT_EQ(scripts_.daily.size(), 2u);
}

TEST_F(MonitorTest, ScriptThatCannotStartIsLogged) {
  configure("06:30");
  scripts_.fail = true;
  monitor_.tick(at(6h + 30min), 100);
  EXPECT_EQ(fakes::log_texts(dir_.read("log.txt")),
            std::vector<std::string>{"thread_script_daily exception: no thread"});
}

TEST_F(MonitorTest, LoopRunsOnItsOwnThreadUntilStopped) {
  link_.failures = 1'000'000;  // every pass asks
  monitor_.Start();
  ASSERT_TRUE(fakes::eventually([&] { return link_.queries >= 1; }));
  // Asked between passes: the loop ends at once rather than after its sleep.
  monitor_.Stop();
  const int queries = link_.queries;
  std::this_thread::sleep_for(Monitor::kPass + 200ms);
  EXPECT_EQ(link_.queries, queries);
  monitor_.Stop();  // again: nothing to stop
}

}  // namespace
}  // namespace hw::service
