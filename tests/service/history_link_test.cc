/*
 * Checks HistoryLink, which records station sightings, alerts and learned names in a history file
 * named by the settings. The fixture builds the handlers of a running service around one host
 * table: ArpEventHandler gets the history for sightings and the AlertRouter gets it for alerts, so
 * NoticeHandler's HSRP notices land there too. Open needs the settings and the table, Stop ends
 * recording, and reads go through Holdings, Events and Names, with flush making the store's queued
 * writes readable first. Holdings and events come back newest first.
 */
#include "service/history_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "alerts/activity_log.h"
#include "alerts/alert_router.h"
#include "frames/text_forms.h"
#include "hosts/host_table.h"
#include "hosts/name_lookups.h"
#include "service/arp_handler.h"
#include "service/notice_handler.h"
#include "tests/fakes/fake_channels.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_resolver.h"
#include "tests/fakes/fixed_local_time.h"
#include "tests/fakes/log_texts.h"
#include "tests/fakes/temp_dir.h"

namespace hw::service {
namespace {

using namespace std::chrono_literals;

// Station addresses in the table's text form.
constexpr std::string_view kA = "001122-00000A";
constexpr std::string_view kB = "001122-00000B";

// The handlers of a running service, with the history between them and the store.
class HistoryLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // UTC and the C locale, so the table's "12/16/26 08:00:00" texts stand for one fixed second.
    fakes::use_utc_and_c_locale();
    resolver_.names["10.0.0.10"] = {"ten.lan", {}};
    Settings s;
    s.program_dir = dir_.path().string();
    s.dns = true;
    s.conflict = true;
    s.conflict_window = 60min;
    s.conflict_per_station = 256;
    s.learn_dhcp = true;
    s.history_start = true;
    s.history_file = "history.sqlite";
    s.history_keep_days = 400;
    s.history_max_mb = 1024;
    s.history_gap_minutes = 60;
    settings_.publish(s);
  }

  // Feeds one ARP sighting through the handler, as capture would; the default time matches the
  // fake clock's start.
  void sight(std::string_view mac, const std::string& ip,
             const std::string& seen = "12/16/26 08:00:00") {
    handler_.HandleArpEvent(std::make_unique<frames::tentry>(
        frames::tentry{.IP = ip, .MAC = std::string(mac), .LastSeen = seen}));
  }

  std::vector<std::string> holdings(const web::HoldingFilter& filter = {}) {
    std::vector<std::string> rows;
    for (const web::HistoryHolding& h : history_.Holdings(filter)) {
      // A holding is one station on one address, either still open or ended.
      rows.push_back(h.mac + " " + h.ip + (h.open ? " open" : " closed"));
    }
    return rows;
  }
  std::vector<std::string> events() {
    std::vector<std::string> rows;
    for (const web::HistoryEvent& e : history_.Events({})) {
      rows.push_back(e.kind + " " + e.mac + " " + e.ip + ": " + e.text);
    }
    return rows;
  }
  void flush() {
    // Fails the test when no store is open; Flush makes what the store's writer has queued
    // readable.
    const auto store = history_.store();
    ASSERT_NE(store, nullptr);
    store->Flush();
  }

  fakes::TempDir dir_;
  alerts::ActivityLog log_{dir_.path() / "log.txt"};
  SettingsStore settings_;
  // Stands still: the store's writer reads it too.
  fakes::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 8h};
  fakes::FakeResolver resolver_;
  hosts::NameLookups lookups_{resolver_, [](std::string_view) {}, {.workers = 0}};
  hosts::HostTable table_;
  hosts::HostCounters counters_;
  // History's own messages go to the activity log; the unopenable-file test looks for their
  // "history: " prefix.
  HistoryLink history_{clock_, [this](std::string_view line) { log_.WriteLogOrDrop(line); }};
  fakes::FakeSyslogSender syslog_;
  fakes::FakeScriptRunner scripts_;
  fakes::FakeMailSender mail_;
  // Given the history, the router records each alert it sends as an event.
  alerts::AlertRouter router_{log_, syslog_, scripts_, mail_, nullptr, &history_};
  ArpEventHandler handler_{{.table = table_,
                            .counters = counters_,
                            .lookup_vendor = [](std::string_view) { return std::string(" "); },
                            .lookups = lookups_,
                            .settings = settings_,
                            .clock = clock_,
                            .log = log_,
                            .alerts = router_,
                            .own_addresses = {},
                            .history = &history_}};
  NoticeHandler notices_{{.settings = settings_, .clock = clock_, .alerts = router_}};
};

TEST_F(HistoryLinkTest, SightingsAlertsAndNamesReachTheStore) {
  history_.Open(*settings_.get(), table_);
  ASSERT_TRUE(history_.Available());
  // The trace: A on .10 is new (1), B on .11 is new (2); A moving to .12 closes its .10 holding; B
  // taking .12 closes B's .11 holding and A's .12 one, and raises a conflict since A is still
  // about. Only B on .12 stays open.
  sight(kA, "10.0.0.10");
  sight(kB, "10.0.0.11");
  sight(kA, "10.0.0.12");  // A moves: the "(D)" change
  sight(kB, "10.0.0.12");  // B claims A's new address while A is about: a conflict
  // A DHCP name for B, stored with source dhcp.
  handler_.HandleDhcpEvent(std::make_unique<frames::tentry>(
      frames::tentry{.MAC = std::string(kB), .Facts = {.DhcpName = "laptop-b"}}));
  // Not a sighting: the HSRP notice reaches the history only as an event, and no holding is made
  // for 10.0.0.1.
  notices_.HandleHsrpEvent(std::make_unique<frames::tentry>(
      frames::tentry{.IP = "10.0.0.1", .MAC = "00000C-07AC01", .HostName = "Active"}));
  flush();

  EXPECT_EQ(holdings(), (std::vector<std::string>{
                            "001122-00000B 10.0.0.12 open",
                            "001122-00000A 10.0.0.12 closed",
                            "001122-00000B 10.0.0.11 closed",
                            "001122-00000A 10.0.0.10 closed",
                        }));
  // The conflict was recorded after B's address change, so it comes before it here.
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                "hsrp 00000C-07AC01 10.0.0.1: HSRP Advertise from 00000C-07AC01 - 10.0.0.1, "
                "State ->Active",
                "conflict 001122-00000B 10.0.0.12: address conflict: 10.0.0.12 moved from "
                "001122-00000A to 001122-00000B",
                "changed 001122-00000B 10.0.0.12: address changed: 001122-00000B from 10.0.0.11 "
                "to 10.0.0.12",
                "changed 001122-00000A 10.0.0.12: address changed: 001122-00000A from 10.0.0.10 "
                "to 10.0.0.12",
                "new 001122-00000B 10.0.0.11: new entry added. (2) 001122-00000B - 10.0.0.11",
                "new 001122-00000A 10.0.0.10: new entry added. (1) 001122-00000A - 10.0.0.10",
            }));
  std::vector<std::string> names;
  for (const std::string_view mac : {kA, kB}) {
    for (const web::HistoryName& n : history_.Names(mac)) {
      names.push_back(std::string(mac) + " " + n.source + " " + n.name);
    }
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"001122-00000A dns ten.lan", "001122-00000B dhcp laptop-b"}));
}

TEST_F(HistoryLinkTest, AStationSeenAgainWithinItsSecondAsItWasIsNotSeenTwice) {
  history_.Open(*settings_.get(), table_);
  // Times are stored as whole seconds since the epoch.
  const auto start = clock_.now();
  const auto seconds = [&](std::chrono::seconds after) {
    return std::chrono::duration_cast<std::chrono::seconds>((start + after).time_since_epoch())
        .count();
  };
  sight(kA, "10.0.0.10", "12/16/26 08:00:00");
  clock_.advance(1s);
  sight(kA, "10.0.0.10", "12/16/26 08:00:00");  // the same second in the table: left out
  history_.Stop();                              // writes the open holding's last sighting
  ASSERT_EQ(history_.Holdings({}).size(), 1u);
  // The last sighting stays at second 0: the one at second 1 had the same address and table time
  // and was not written.
  EXPECT_EQ(history_.Holdings({}).front().last_seen, seconds(0s));

  // Reopening finds the same file and goes on with it.
  history_.Open(*settings_.get(), table_);
  clock_.advance(1s);
  sight(kA, "10.0.0.10", "12/16/26 08:00:02");  // a new second
  clock_.advance(1s);
  sight(kA, "10.0.0.11", "12/16/26 08:00:02");  // the same second, another address
  history_.Stop();
  const std::vector<web::HistoryHolding> rows = history_.Holdings({});
  ASSERT_EQ(rows.size(), 2u);
  // The times are the clock's, not the table's: A's holding was last seen at second 2 and the new
  // one on .11 first seen at second 3, while both table times say 08:00:02.
  EXPECT_EQ(rows[1].last_seen, seconds(2s));
  // Newest first, so the .11 holding is row 0.
  EXPECT_EQ(rows[0].ip, "10.0.0.11");
  EXPECT_EQ(rows[0].first_seen, seconds(3s));
}

TEST_F(HistoryLinkTest, ANewFileIsSeededWithTheTablesStationsAndAnOldOneIsNot) {
  // Seeded: the "(D)" mark is stripped from the address, the table time becomes both first and
  // last sighting, and the host name and DHCP name become two names.
  table_.lock().append({.IP = "10.0.0.10(D)",
                        .MAC = std::string(kA),
                        .Vendor = " ",
                        .LastSeen = "12/16/26 07:30:00",
                        .HostName = "ten.lan",
                        .Facts = {.DhcpName = "ten"}});
  {
    // A deleted station leaves a hole.
    auto locked = table_.lock();
    locked.erase_mac(locked.append({.IP = "10.0.0.9",
                                    .MAC = "001122-000009",
                                    .Vendor = " ",
                                    .LastSeen = "12/15/26 07:00:00",
                                    .HostName = ""}));
  }
  // Not seeded, as its table time does not parse; its host name is not taken as a name either.
  table_.lock().append({.IP = "10.0.0.11",
                        .MAC = std::string(kB),
                        .Vendor = " ",
                        .LastSeen = "not a time",
                        .HostName = "unknown ip"});
  // The file does not exist yet, so this Open seeds it from the table.
  history_.Open(*settings_.get(), table_);
  flush();
  const std::vector<web::HistoryHolding> rows = history_.Holdings({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].mac, kA);
  EXPECT_EQ(rows[0].ip, "10.0.0.10");
  EXPECT_TRUE(rows[0].open);
  const std::int64_t seen =
      std::chrono::duration_cast<std::chrono::seconds>(
          (std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 7h + 30min)
              .time_since_epoch())
          .count();
  EXPECT_EQ(rows[0].first_seen, seen);
  EXPECT_EQ(rows[0].last_seen, seen);
  EXPECT_EQ(history_.Names(kA).size(), 2u);  // dns and dhcp
  EXPECT_TRUE(history_.Names(kB).empty());

  // The second start finds the file and leaves it as it is.
  history_.Stop();
  // A station added after the first start; the second Open finds the file and does not seed it, so
  // this station stays out.
  table_.lock().append({.IP = "10.0.0.13",
                        .MAC = "001122-00000D",
                        .Vendor = " ",
                        .LastSeen = "12/15/26 07:00:00",
                        .HostName = ""});
  history_.Open(*settings_.get(), table_);
  flush();
  EXPECT_EQ(history_.Holdings({}).size(), 1u);
}

TEST_F(HistoryLinkTest, AFileThatCannotBeOpenedLeavesTheServiceWithoutHistory) {
  Settings s = *settings_.get();
  // A folder that does not exist, so the file cannot be created.
  s.history_file = (dir_.path() / "no-such-folder" / "history.sqlite").string();
  settings_.publish(s);
  history_.Open(*settings_.get(), table_);
  EXPECT_FALSE(history_.Available());
  EXPECT_EQ(history_.store(), nullptr);
  sight(kA, "10.0.0.10");  // no history, no harm
  // The sighting still reaches the table.
  EXPECT_EQ(table_.lock().stations(), 1u);
  log_.Flush();
  const auto texts = fakes::log_texts(dir_.read("log.txt"));
  ASSERT_FALSE(texts.empty());
  // rfind at position 0 checks that the first log line starts with "history: ".
  EXPECT_EQ(texts.front().rfind("history: ", 0), 0u) << texts.front();
}

TEST_F(HistoryLinkTest, AfterTheStopRecordsAreDroppedButTheStoreStillAnswers) {
  history_.Open(*settings_.get(), table_);
  sight(kA, "10.0.0.10");
  history_.Stop();
  // Not recorded after Stop: B is missing below, while A's holding stays open because Stop does
  // not close it.
  sight(kB, "10.0.0.11");
  EXPECT_TRUE(history_.Available());
  EXPECT_EQ(holdings(), std::vector<std::string>{"001122-00000A 10.0.0.10 open"});
}

TEST_F(HistoryLinkTest, HistoryOffOpensNoFile) {
  Settings s = *settings_.get();
  s.history_start = false;
  settings_.publish(s);
  history_.Open(*settings_.get(), table_);
  EXPECT_FALSE(history_.Available());
  // With history off, Open creates no file at all.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "history.sqlite"));
}

}  // namespace
}  // namespace hw::service
