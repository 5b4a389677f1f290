/*
 * Tests what the web pages gather from the host table, settings and statistics: the /metrics
 * figures, the address-conflicts page and the station copy the station page is served from. The
 * fixture builds a real config reader, host table and activity log, and an adapter-statistics
 * object pointed at a directory that does not exist. It publishes settings that watch conflicts
 * over a 60-minute window, and its clock stands at 08:00 UTC on one day, moving only through
 * advance. The metrics test builds its own WebPages with fixed callbacks and adapter files laid
 * out like kernel net class files under the temp dir. Stations returns a shared pointer, so
 * pointer equality shows whether the copy was reused.
 */
#include "service/web_pages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alerts/activity_log.h"
#include "hosts/host_table.h"
#include "platform/adapter_statistics.h"
#include "service/config_reader.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_system_info.h"
#include "tests/fakes/fixed_local_time.h"
#include "tests/fakes/temp_dir.h"

namespace hw::service {
namespace {

using namespace std::chrono_literals;

class WebPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::use_utc_and_c_locale();
    Settings s = *settings_.get();
    s.conflict = true;
    s.conflict_window = 60min;
    settings_.publish(s);
  }

  fakes::TempDir dir_;
  fakes::FakeSystemInfo system_;
  alerts::ActivityLog log_{dir_.path() / "log.txt"};
  SettingsStore settings_;
  ConfigReader config_{settings_, system_, log_};
  hosts::HostTable table_;
  // With no adapter name from the callback and no kernel files behind it, pages_ has no captured
  // link to report.
  const std::unique_ptr<platform::AdapterStatistics> adapters_ =
      platform::make_adapter_statistics(dir_.path() / "no-sys-class-net");
  RunStatistics statistics_;
  fakes::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 8h};
  WebPages pages_{{.settings = settings_,
                   .config = config_,
                   .table = table_,
                   .log = log_,
                   .adapters = *adapters_,
                   .statistics = statistics_,
                   .clock = clock_,
                   .adapter_name = [] { return std::string(); },
                   .capture_losses = [] { return std::vector<web::CaptureLoss>(); },
                   .refused_events = [] { return std::uint64_t{0}; }}};
};

// The figures of "/metrics": the lifetime counts, not the daily ones the "/speed" page shows,
// stations without the holes, the captured adapter's link from its kernel files.
TEST_F(WebPagesTest, MetricsGatherTheLifetimeCountsAndTheCapturedLink) {
  std::filesystem::create_directories(dir_.path() / "net/hw0");
  dir_.write("net/hw0/carrier", "1\n");
  // The kernel speed file counts in Mbit/s; the 1000 here is expected back as 1'000'000'000 bit/s.
  dir_.write("net/hw0/speed", "1000\n");
  const auto adapters = platform::make_adapter_statistics(dir_.path() / "net");
  // The entry with an empty MAC stands for a deleted station, so only two of the three are
  // counted.
  table_.lock().assign({{.IP = "10.0.0.1", .MAC = "001122-334455"},
                        {.IP = "10.0.0.2", .MAC = ""},  // a deleted station
                        {.IP = "10.0.0.3", .MAC = "00A0C9-14C829"}});
  statistics_.counters.NewHostCount = 1;  // since the last daily reset
  // The daily count is 1 and the lifetime count 9; the figures must carry 9.
  statistics_.counters.new_hosts_total = 9;
  statistics_.counters.address_conflicts_total = 4;
  // Both times are taken from the fake clock, so the figures can be compared for exact equality.
  const auto saved = clock_.now() - 20s;
  const auto started = clock_.now() - 1h;
  WebPages pages(
      {.settings = settings_,
       .config = config_,
       .table = table_,
       .log = log_,
       .adapters = *adapters,
       .statistics = statistics_,
       .clock = clock_,
       .adapter_name = [] { return std::string("hw0"); },
       .capture_losses =
           [] {
             return std::vector<web::CaptureLoss>{
                 {.adapter_name = "hw0", .received = 70, .dropped = 2}};
           },
       .refused_events = [] { return std::uint64_t{3}; },
       .frame_counts =
           [] { return std::vector<web::FrameKindCount>{{.kind = "arp", .frames = 60}}; },
       .alert_counts =
           [] {
             return std::vector<web::AlertChannelCount>{
                 {.channel = "mail", .sent = 1, .failed = 2, .refused = 0}};
           },
       .lookups_suspended = [] { return true; },
       .last_saved = [saved] { return std::optional(saved); },
       .process_start = started});
  const web::MetricsFigures f = pages.Metrics();
  EXPECT_EQ(f.stations, 2u);
  EXPECT_EQ(f.new_stations, 9u);
  EXPECT_EQ(f.address_conflicts, 4u);
  EXPECT_EQ(f.refused_events, 3u);
  ASSERT_EQ(f.frames.size(), 1u);
  EXPECT_EQ(f.frames[0].frames, 60u);
  ASSERT_EQ(f.captures.size(), 1u);
  EXPECT_EQ(f.captures[0].received, 70u);
  ASSERT_EQ(f.alerts.size(), 1u);
  EXPECT_EQ(f.alerts[0].failed, 2u);
  EXPECT_TRUE(f.name_lookups_suspended);
  EXPECT_EQ(f.link_adapter, "hw0");
  EXPECT_TRUE(f.link_up);
  EXPECT_EQ(f.link_speed, 1'000'000'000u);
  EXPECT_EQ(f.last_save, saved);
  EXPECT_EQ(f.now, clock_.now());
  EXPECT_EQ(f.process_start, started);

  // Without carrier: down, and the kernel knows no speed.
  dir_.write("net/hw0/carrier", "0\n");
  // Without the speed file the link speed is reported as 0.
  std::filesystem::remove(dir_.path() / "net/hw0/speed");
  const web::MetricsFigures down = pages.Metrics();
  EXPECT_FALSE(down.link_up);
  EXPECT_EQ(down.link_speed, 0u);
}

// Before capture has opened an adapter there is no link to tell of.
TEST_F(WebPagesTest, MetricsWithoutACaptureLeaveTheLinkOut) {
  // The fixture sets no last_saved or frame_counts callback, and its adapter name is empty.
  const web::MetricsFigures f = pages_.Metrics();
  EXPECT_EQ(f.link_adapter, "");
  EXPECT_FALSE(f.link_up);
  EXPECT_EQ(f.last_save, std::nullopt);
  EXPECT_TRUE(f.frames.empty());
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Restarts the search one character after each hit, so overlapping matches are counted too.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Two stations at 1500 addresses: the page lists the latest kMaxConflictRows and says how
// many more there are.
TEST_F(WebPagesTest, ConflictsPageListsTheLatestRowsAndCountsTheRest) {
  // The expected page text below takes kMaxConflictRows as 1000, giving 1500 conflicts.
  constexpr std::size_t kConflicts = WebPages::kMaxConflictRows + 500;
  {
    auto locked = table_.lock();
    for (std::size_t i = 0; i < kConflicts; ++i) {
      const std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      locked.claims().claim(ip, "A", clock_.now(), 60min);
      // B's claim is i milliseconds later, so conflicts with higher i are newer and the first 500
      // are the oldest.
      locked.claims().claim(ip, "B", clock_.now() + std::chrono::milliseconds(i), 60min);
    }
  }
  // One minute on, every claim lies in the past but still inside the 60-minute window.
  clock_.advance(1min);
  const std::string page = pages_.BuildConflictsPage();
  EXPECT_NE(page.find("Address conflicts of the last 60 minutes: 1500<br>The 1000 latest are "
                      "listed; 500 more not shown.<br><br>"),
            std::string::npos)
      << page.substr(0, 400);
  EXPECT_EQ(count(page, "<tr data-ip="), WebPages::kMaxConflictRows);
  // The latest, in address order: the first 500 addresses are left out.
  EXPECT_EQ(page.find("data-ip=\"10.0.1.250\""), std::string::npos);
  EXPECT_LT(page.find("data-ip=\"10.0.2.1\""), page.find("data-ip=\"10.0.5.250\""));
  EXPECT_NE(page.find("data-ip=\"10.0.5.250\""), std::string::npos);
}

TEST_F(WebPagesTest, ConflictsPageWithoutTheWatch) {
  Settings s = *settings_.get();
  s.conflict = false;
  settings_.publish(s);
  EXPECT_NE(pages_.BuildConflictsPage().find("Address conflicts are not watched"),
            std::string::npos);
}

// The station page's copy of the table is kept while the table stands, taken again after any
// change, and leaves deleted entries out.
TEST_F(WebPagesTest, StationsAreCopiedAgainOnlyAfterAChange) {
  // Pointer equality shows the copy was reused because the table has not changed.
  table_.lock().assign({{.IP = "10.0.0.1", .MAC = "001122-334455", .Vendor = "V"},
                        {.IP = "10.0.0.2", .MAC = "00A0C9-14C829", .Vendor = "W"}});
  const auto first = pages_.Stations();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(pages_.Stations(), first);

  // A name change alone is enough to make the next call take a new copy.
  table_.lock().at(0).set_HostName("pc.lan");
  const auto renamed = pages_.Stations();
  EXPECT_NE(renamed, first);
  const auto rows = renamed->select({}).rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->host_name, "pc.lan");

  table_.lock().erase_mac(0);
  const auto left = pages_.Stations()->select({}).rows;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->mac, "00A0C9-14C829");
}

// On a busy segment last-seen times move all the time: the copy follows them at most once per
// kSeenTimesLag, but any other change at once.
TEST_F(WebPagesTest, SeenTimesAloneRenewTheCopyAtMostOncePerLag) {
  table_.lock().assign({{.IP = "10.0.0.1", .MAC = "001122-334455", .LastSeen = "a"},
                        {.IP = "10.0.0.2", .MAC = "00A0C9-14C829", .LastSeen = "a"}});
  const auto first = pages_.Stations();
  table_.lock().at(0).set_LastSeen("b");
  EXPECT_EQ(pages_.Stations(), first);
  // Advancing exactly kSeenTimesLag is enough to let the pending last-seen change through.
  clock_.advance(WebPages::kSeenTimesLag);
  const auto later = pages_.Stations();
  ASSERT_NE(later, first);
  EXPECT_EQ(later->select({}).rows[0]->last_seen, "b");

  table_.lock().at(1).set_LastSeen("b");
  EXPECT_EQ(pages_.Stations(), later);
  // An address change renews the copy at once, and that copy also brings along the pending
  // last-seen "b" of the same row.
  table_.lock().at(1).set_IP("10.0.0.3");
  const auto moved = pages_.Stations();
  ASSERT_NE(moved, later);
  EXPECT_EQ(moved->select({}).rows[1]->ip, "10.0.0.3");
  EXPECT_EQ(moved->select({}).rows[1]->last_seen, "b");

  // A clock set back does not hold the copy until it catches up.
  clock_.advance(-1h);
  table_.lock().at(0).set_LastSeen("c");
  EXPECT_EQ(pages_.Stations()->select({}).rows[0]->last_seen, "c");
}

// The marks follow the settings: a copy made before a re-read is not shown after it.
TEST_F(WebPagesTest, StationsAreMarkedRandomizedAsTheSettingsSay) {
  // The first octets 0x52 and 0xDA have the locally administered bit set and 0x00 does not; the
  // expected marks follow that split.
  table_.lock().assign({{.IP = "10.0.0.1", .MAC = "001122-334455"},
                        {.IP = "10.0.0.2", .MAC = "525400-123456"},
                        {.IP = "10.0.0.3", .MAC = "DA0102-030405"}});
  const auto marks = [this] {
    std::vector<bool> out;
    for (const web::Station* s : pages_.Stations()->select({}).rows) out.push_back(s->randomized);
    return out;
  };
  EXPECT_EQ(marks(), (std::vector<bool>{false, true, true}));

  system_.program_dir_ = dir_.path().string();
  dir_.write("config.INI", "[alerts]\nrandomized_except=52:54:00\n");
  // The config file exempts the 52:54:00 prefix; the table itself is unchanged, yet the next
  // Stations call must show the new marks.
  config_.ReadConfig();
  EXPECT_EQ(marks(), (std::vector<bool>{false, false, true}));
}

}  // namespace
}  // namespace hw::service
