/*
 * Tests HistoryStore against a real SQLite file in a temporary directory, with a fake clock
 * standing in for time. The fixture builds options with a 60-minute gap, hands sightings in
 * through see(), which first moves the clock, and calls Flush to write what was queued; Holdings,
 * Events, Names, Days, FirstSeen and Counts then read it back, newest first. Log lines land in a
 * mutex-guarded vector so a test can count how often a condition was reported. Other tests reopen
 * the same file to check restarts, or bring in the sqlite3 client, a second connection, a lowered
 * file-size limit, or a spawned child killed mid-write.
 */
#include "history/history_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/file_size_limit.h"
#include "tests/fakes/temp_dir.h"

// Queries are written with designated initializers, the filters not named keeping their
// defaults on purpose; GCC 12 warns about every member left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace hw::history {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// 2023-11-14 00:00:00 UTC, the first second of a day.
constexpr std::int64_t kT0 = 1'699'920'000;
// Seconds in a day; kT0 + n * kDay is always the first second of day n, which the Days test relies
// on.
constexpr std::int64_t kDay = 86'400;
// Three stations in the dashed form; other spellings of the same address, such as
// "00:a0:c9:00:00:01", match them in filters.
constexpr const char* kA = "00A0C9-000001";
constexpr const char* kB = "00A0C9-000002";
constexpr const char* kC = "00A0C9-000003";

// Seconds since the epoch as a TimePoint, so at(kT0) is the clock's starting reading.
TimePoint at(std::int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

// Reduces query results to their ids, so an expected order such as {5, 4, 3} compares as one
// vector.
std::vector<std::int64_t> ids(const std::vector<Holding>& holdings) {
  std::vector<std::int64_t> result;
  for (const Holding& h : holdings) result.push_back(h.id);
  return result;
}

std::vector<std::int64_t> ids(const std::vector<Event>& events) {
  std::vector<std::int64_t> result;
  for (const Event& e : events) result.push_back(e.id);
  return result;
}

// Runs the sqlite3 client on the file and returns what it printed; nullopt without the client.
std::optional<std::string> sqlite3_client(const std::filesystem::path& file,
                                          const std::string& sql) {
  // Without the client this gives nullopt; each caller chooses whether that means skip or fail.
  if (access("/usr/bin/sqlite3", X_OK) != 0) return std::nullopt;
  // The SQL is wrapped in double quotes for the shell, so it can hold only single quotes, as every
  // query here does.
  const std::string command = "/usr/bin/sqlite3 -batch '" + file.string() + "' \"" + sql + "\"";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[4096];
  while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = pclose(pipe);
  // A failing client still yields a string, prefixed "exit status", so a comparison with "ok\n"
  // fails rather than being skipped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "exit status " + output;
  return output;
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  // open_refresh 0s writes open rows' last_seen at every flush, and retention only runs once an
  // hour has passed on the fake clock.
  HistoryOptions options() const {
    HistoryOptions o;
    // Built from dir_ each time, so path() and every reopen name the same file.
    o.path = (dir_.path() / "history.sqlite").string();
    o.gap = 60min;
    // The tests write with Flush; the writer's own interval never comes in a test's time.
    o.flush_interval = 1h;
    o.open_refresh = 0s;
    o.retention_interval = 1h;
    return o;
  }
  std::unique_ptr<HistoryStore> open(HistoryOptions o) {
    // The callback and lines() can run on different threads, so both take lines_mutex_.
    return std::make_unique<HistoryStore>(std::move(o), clock_, [this](std::string_view line) {
      std::scoped_lock lock(lines_mutex_);
      lines_.emplace_back(line);
    });
  }
  std::unique_ptr<HistoryStore> open() { return open(options()); }
  // Returns a copy made under the lock, so callers iterate without holding it.
  std::vector<std::string> lines() const {
    std::scoped_lock lock(lines_mutex_);
    return lines_;
  }
  // Tests use this to check that a condition was logged exactly once, however many flushes hit it.
  std::size_t lines_with(std::string_view prefix) const {
    std::size_t count = 0;
    for (const std::string& line : lines()) count += line.starts_with(prefix) ? 1 : 0;
    return count;
  }
  // Moves the clock to `time` and hands in a sighting made then.
  void see(HistoryStore& store, const char* mac, const char* ip, std::int64_t time,
           std::uint16_t vlan = 0) {
    // The clock moves before Seen, so gap checks made at the next flush measure from this
    // sighting's time.
    set_clock(time);
    store.Seen(Sighting{mac, ip, vlan, at(time)});
  }
  // Moves the clock by the difference from its current reading, so it lands exactly on `time`.
  void set_clock(std::int64_t time) { clock_.advance(at(time) - clock_.now()); }
  std::filesystem::path path() const { return options().path; }

  fakes::TempDir dir_;
  // Every test starts at kT0, the first second of a day.
  fakes::FakeClock clock_{at(kT0)};
  mutable std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

// A holds .5, moves to .6, B takes .5, A comes back to .6 after a gap, and B takes .6 from A.
// Each step is written by its own flush.
class HoldingTable : public HistoryStoreTest {
 protected:
  // Flushing after each step makes each step its own write, so row boundaries come from the
  // store's rules rather than from batching.
  void SetUp() override {
    store_ = open();
    EXPECT_TRUE(store_->created());
    const struct {
      const char* mac;
      const char* ip;
      std::int64_t time;
    } steps[] = {
        {kA, "10.0.0.5", kT0},        {kA, "10.0.0.5", kT0 + 30},   {kA, "10.0.0.6", kT0 + 600},
        {kB, "10.0.0.5", kT0 + 900},  {kA, "10.0.0.6", kT0 + 1200}, {kA, "10.0.0.6", kT0 + 4801},
        {kB, "10.0.0.6", kT0 + 5000},
    };
    // Trace: +600 moves A to .6, ending row 1 at +30; +4801 is 3601 s after A's +1200 sighting,
    // beyond the 3600 s gap, so row 4 opens; B at .6 at +5000 ends rows 3 and 4.
    for (const auto& step : steps) {
      see(*store_, step.mac, step.ip, step.time);
      store_->Flush();
    }
  }
  std::unique_ptr<HistoryStore> store_;
};

// The Holding fields these tests check, written as plain numbers relative to nothing but the
// epoch.
struct ExpectedHolding {
  std::int64_t id;
  const char* mac;
  const char* ip;
  std::int64_t first_seen;
  std::int64_t last_seen;
  bool open;
};

// Written by hand from the steps: A's gap of 3601 s > 60 min ends row 2 at its last sighting,
// and B's row 3 ends when B moves to .6, which ends A's row 4.
constexpr ExpectedHolding kExpected[] = {
    {5, kB, "10.0.0.6", kT0 + 5000, kT0 + 5000, true},
    {4, kA, "10.0.0.6", kT0 + 4801, kT0 + 4801, false},
    {3, kB, "10.0.0.5", kT0 + 900, kT0 + 900, false},
    {2, kA, "10.0.0.6", kT0 + 600, kT0 + 1200, false},
    {1, kA, "10.0.0.5", kT0, kT0 + 30, false},
};

// A limit of 100 exceeds the five rows, so every row comes back, ordered by descending id.
TEST_F(HoldingTable, HoldsOneRowPerContinuousHolding) {
  const auto rows = store_->Holdings({.limit = 100});
  ASSERT_EQ(rows.size(), std::size(kExpected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].id, kExpected[i].id);
    EXPECT_EQ(rows[i].mac, kExpected[i].mac);
    EXPECT_EQ(rows[i].ip, kExpected[i].ip);
    EXPECT_EQ(rows[i].vlan, 0);
    EXPECT_EQ(rows[i].first_seen, kExpected[i].first_seen);
    EXPECT_EQ(rows[i].last_seen, kExpected[i].last_seen);
    EXPECT_EQ(rows[i].open, kExpected[i].open);
  }
  EXPECT_EQ(store_->Counts().holding_rows, 5u);
}

TEST_F(HoldingTable, AtFindsTheHolderOnEachSideOfEveryBoundary) {
  // Around every first and last second, by address and by station, compared with the
  // expected rows read as intervals (open rows reach any later time).
  for (const ExpectedHolding& row : kExpected) {
    // One second before first_seen, first_seen, last_seen, one second after last_seen, and a time
    // far later that only an open row reaches.
    for (const std::int64_t time :
         {row.first_seen - 1, row.first_seen, row.last_seen, row.last_seen + 1, kT0 + 100'000}) {
      for (const bool by_ip : {true, false}) {
        SCOPED_TRACE("row " + std::to_string(row.id) + " at " + std::to_string(time - kT0) +
                     (by_ip ? " by ip" : " by mac"));
        std::vector<std::int64_t> expected;
        for (const ExpectedHolding& other : kExpected) {
          const bool same =
              by_ip ? std::string(other.ip) == row.ip : std::string(other.mac) == row.mac;
          // A row covers time when first_seen <= time and either last_seen >= time or the row is
          // open; row 4 at +4802, for example, is closed at +4801 and drops out.
          if (same && other.first_seen <= time && (other.last_seen >= time || other.open)) {
            expected.push_back(other.id);
          }
        }
        HoldingQuery query{.at = time};
        (by_ip ? query.ip : query.mac) = by_ip ? row.ip : row.mac;
        // expected is collected in kExpected order, which is descending id, the order Holdings
        // returns.
        EXPECT_EQ(ids(store_->Holdings(query)), expected);
      }
    }
  }
}

// +31 is one second after row 1 closed; .6 at +1201 falls in A's gap between rows 2 and 4, so
// nobody held it.
TEST_F(HoldingTable, AnswersWhoHadAnAddressAtATime) {
  const struct {
    const char* ip;
    std::int64_t time;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {"10.0.0.5", kT0 - 1, {}},    {"10.0.0.5", kT0 + 30, {1}},   {"10.0.0.5", kT0 + 31, {}},
      {"10.0.0.5", kT0 + 900, {3}}, {"10.0.0.6", kT0 + 1201, {}},  {"10.0.0.6", kT0 + 4801, {4}},
      {"10.0.0.6", kT0 + 4802, {}}, {"10.0.0.6", kT0 + 5000, {5}}, {"10.0.0.6", kT0 + kDay, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " at +" + std::to_string(c.time - kT0));
    EXPECT_EQ(ids(store_->Holdings({.ip = c.ip, .at = c.time})), c.expected);
  }
}

// A row overlaps when first_seen <= until and either last_seen >= since or it is open; the range
// +1201 to +4800 misses row 2 (ends +1200), row 4 (starts +4801) and row 5 (starts +5000).
TEST_F(HoldingTable, SinceUntilTakesHoldingsOverlappingTheRange) {
  const struct {
    const char* name;
    HoldingQuery query;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {"between A's two holdings of .6",
       {.ip = "10.0.0.6", .since = kT0 + 1201, .until = kT0 + 4800},
       {}},
      {"touching both ends", {.ip = "10.0.0.6", .since = kT0 + 1200, .until = kT0 + 4801}, {4, 2}},
      {"open row, far later", {.since = kT0 + kDay}, {5}},
      {"until before everything", {.until = kT0 - 1}, {}},
      {"until the first second", {.until = kT0}, {1}},
      {"a station's addresses", {.mac = kA, .since = 0}, {4, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(store_->Holdings(c.query)), c.expected);
  }
}

// before_id takes ids below it, offset skips the newest rows, and limit caps the count; before_id
// 2 leaves only row 1.
TEST_F(HoldingTable, PagesWithBeforeIdAndOffset) {
  EXPECT_THAT(ids(store_->Holdings({.limit = 2})), ElementsAre(5, 4));
  EXPECT_THAT(ids(store_->Holdings({.before_id = 4, .limit = 2})), ElementsAre(3, 2));
  EXPECT_THAT(ids(store_->Holdings({.before_id = 2, .limit = 2})), ElementsAre(1));
  EXPECT_THAT(ids(store_->Holdings({.offset = 1, .limit = 2})), ElementsAre(4, 3));
  EXPECT_THAT(ids(store_->Holdings({.mac = kA, .before_id = 4})), ElementsAre(2, 1));
}

// The colon, lowercase form finds A's three rows, the same as kA does.
TEST_F(HoldingTable, FiltersTakeOtherFormsOfTheMac) {
  EXPECT_THAT(ids(store_->Holdings({.mac = "00:a0:c9:00:00:01"})), ElementsAre(4, 2, 1));
}

// Same address, same station, another VLAN: a second row opens, and the first closes at its last
// sighting, kT0.
TEST_F(HistoryStoreTest, AnotherVlanEndsTheHolding) {
  auto store = open();
  see(*store, kA, "10.0.0.5", kT0, 10);
  see(*store, kA, "10.0.0.5", kT0 + 10, 20);
  store->Flush();
  const auto rows = store->Holdings({});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].vlan, 20);
  EXPECT_TRUE(rows[0].open);
  EXPECT_EQ(rows[1].vlan, 10);
  EXPECT_FALSE(rows[1].open);
  EXPECT_EQ(rows[1].last_seen, kT0);
}

// Trace: ::1 was last seen at +1 and ::2 was refreshed at +20, so when ::9 arrives at +21, ::1 is
// the oldest and closes; the IPv4 row is untouched and eight IPv6 rows stay open.
TEST_F(HistoryStoreTest, AStationHoldsSeveralIpv6AddressesAndItsIpv4One) {
  auto store = open();
  see(*store, kA, "10.0.0.5", kT0);
  // Nine addresses, one a second: the ninth ends the oldest seen, the first; the second is
  // seen again so that it is not the oldest.
  for (int i = 1; i <= 8; ++i) {
    see(*store, kA, ("2001:db8::" + std::to_string(i)).c_str(), kT0 + i);
  }
  see(*store, kA, "2001:db8::2", kT0 + 20);
  see(*store, kA, "2001:DB8:0:0::9", kT0 + 21);  // stored in RFC 5952 form
  store->Flush();

  const auto open_rows = store->Holdings({.mac = kA, .at = kT0 + 21});
  std::vector<std::string> held;
  for (const Holding& h : open_rows) held.push_back(h.ip);
  EXPECT_THAT(held, ::testing::UnorderedElementsAre("10.0.0.5", "2001:db8::2", "2001:db8::3",
                                                    "2001:db8::4", "2001:db8::5", "2001:db8::6",
                                                    "2001:db8::7", "2001:db8::8", "2001:db8::9"));
  // The ended row closes at its own last sighting, kT0 + 1, not at the time ::9 arrived.
  const auto first = store->Holdings({.ip = "2001:db8::1"});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].open);
  EXPECT_EQ(first[0].last_seen, kT0 + 1);
  EXPECT_EQ(store->Holdings({.ip = "2001:db8::2"}).at(0).last_seen, kT0 + 20);
}

// No new sighting: the flush at +3761 finds 3661 s of silence, more than the 60-minute gap, and
// closes the row at +100, not at the clock's time.
TEST_F(HistoryStoreTest, AGapFoundByTheClockEndsTheRowAtItsLastSighting) {
  auto store = open();
  see(*store, kA, "10.0.0.5", kT0);
  see(*store, kA, "10.0.0.5", kT0 + 100);
  store->Flush();
  set_clock(kT0 + 100 + 3600 + 61);
  store->Flush();
  const auto rows = store->Holdings({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].open);
  EXPECT_EQ(rows[0].last_seen, kT0 + 100);
}

// Trace: +3650 is exactly 3600 s after +50, not beyond the gap, so the row goes on; the third
// store's +7251 is 3601 s after +3650 and opens row 2.
TEST_F(HistoryStoreTest, ARestartWithinTheGapContinuesTheRow) {
  {
    auto store = open();
    see(*store, kA, "10.0.0.5", kT0);
    see(*store, kA, "10.0.0.5", kT0 + 50);
    store->Stop();
  }
  {
    auto store = open();
    EXPECT_FALSE(store->created());
    // Stop wrote the open row's last_seen and left it open.
    const auto before = store->Holdings({});
    ASSERT_EQ(before.size(), 1u);
    EXPECT_TRUE(before[0].open);
    EXPECT_EQ(before[0].last_seen, kT0 + 50);

    see(*store, kA, "10.0.0.5", kT0 + 50 + 3600);
    store->Flush();
    const auto rows = store->Holdings({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first_seen, kT0);
    EXPECT_EQ(rows[0].last_seen, kT0 + 3650);
    EXPECT_TRUE(rows[0].open);
    EXPECT_EQ(store->Counts().holding_rows, 1u);
  }
  {
    auto store = open();
    see(*store, kA, "10.0.0.5", kT0 + 3650 + 3601);
    store->Flush();
    const auto rows = store->Holdings({});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first_seen, kT0 + 7251);
    EXPECT_TRUE(rows[0].open);
    EXPECT_EQ(rows[1].last_seen, kT0 + 3650);
    EXPECT_FALSE(rows[1].open);
  }
}

// The new store opens 7150 s after the last sighting, beyond the gap, so its first flush closes
// the leftover open row at kT0.
TEST_F(HistoryStoreTest, RowsLeftOpenAndOlderThanTheGapCloseAtTheFirstFlush) {
  {
    auto store = open();
    see(*store, kA, "10.0.0.5", kT0);
  }  // the destructor stops and writes
  set_clock(kT0 + 2 * 3600);
  auto store = open();
  store->Flush();
  const auto rows = store->Holdings({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].open);
  EXPECT_EQ(rows[0].last_seen, kT0);
}

// With a 60 s refresh, the +30 flush is not yet due since kT0's write, +60 is, and Stop writes +70
// even though no refresh falls due.
TEST_F(HistoryStoreTest, OpenRowsLastSeenIsWrittenEveryRefreshAndAtStop) {
  auto o = options();
  o.open_refresh = 60s;
  auto store = open(o);
  see(*store, kA, "10.0.0.5", kT0);
  store->Flush();
  see(*store, kA, "10.0.0.5", kT0 + 30);
  store->Flush();
  EXPECT_EQ(store->Holdings({}).at(0).last_seen, kT0);  // not yet due
  see(*store, kA, "10.0.0.5", kT0 + 60);
  store->Flush();
  EXPECT_EQ(store->Holdings({}).at(0).last_seen, kT0 + 60);
  see(*store, kA, "10.0.0.5", kT0 + 70);
  store->Stop();
  EXPECT_EQ(store->Holdings({}).at(0).last_seen, kT0 + 70);
  EXPECT_TRUE(store->Holdings({}).at(0).open);
}

// Ids follow the order Raised was called; queries return them descending, so all[2] is the first
// event.
TEST_F(HistoryStoreTest, EventsRoundTripNewestFirst) {
  auto store = open();
  store->Raised({at(kT0 + 10), "new", kA, "10.0.0.5", "new station 10.0.0.5"});
  store->Raised({at(kT0 + 20), "changed", kA, "10.0.0.6", "changed ethernet address"});
  store->Raised({at(kT0 + kDay), "conflict", kB, "10.0.0.6", "conflict with 00A0C9-000001"});
  store->Flush();

  const auto all = store->Events({});
  ASSERT_THAT(ids(all), ElementsAre(3, 2, 1));
  EXPECT_EQ(all[2].time, kT0 + 10);
  EXPECT_EQ(all[2].kind, "new");
  EXPECT_EQ(all[2].mac, kA);
  EXPECT_EQ(all[2].ip, "10.0.0.5");
  EXPECT_EQ(all[2].text, "new station 10.0.0.5");

  // until is inclusive of its second, like since: until +19 excludes the event at +20 but keeps
  // the one at +10.
  const struct {
    const char* name;
    EventQuery query;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {"kind", {.kind = "changed"}, {2}},  {"mac", {.mac = kA}, {2, 1}},
      {"ip", {.ip = "10.0.0.6"}, {3, 2}},  {"since", {.since = kT0 + 20}, {3, 2}},
      {"until", {.until = kT0 + 19}, {1}}, {"before_id", {.before_id = 3, .limit = 1}, {2}},
      {"offset", {.offset = 2}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(store->Events(c.query)), c.expected);
  }
  EXPECT_EQ(store->Counts().event_rows, 3u);
}

// One row per station, source and name; the stored first and last sightings are the earliest and
// latest handed in, in any order, so a.lan spans kT0 to +100.
TEST_F(HistoryStoreTest, NamesKeepTheirFirstAndLastSightingNewestFirst) {
  auto store = open();
  store->Named({kA, "dns", "a.lan", at(kT0 + 100)});
  store->Named({kA, "dhcp", "laptop", at(kT0 + 50)});
  store->Named({kA, "dns", "a.lan", at(kT0)});
  store->Named({kB, "dns", "b.lan", at(kT0)});
  store->Flush();
  store->Named({kA, "dhcp", "laptop", at(kT0 + 500)});  // a later flush extends the row
  store->Flush();

  // laptop comes first because its last sighting, +500, is the later; there are three name rows in
  // all, counting B's.
  const auto names = store->Names("00:a0:c9:00:00:01");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].source, "dhcp");
  EXPECT_EQ(names[0].name, "laptop");
  EXPECT_EQ(names[0].first_seen, kT0 + 50);
  EXPECT_EQ(names[0].last_seen, kT0 + 500);
  EXPECT_EQ(names[1].name, "a.lan");
  EXPECT_EQ(names[1].first_seen, kT0);
  EXPECT_EQ(names[1].last_seen, kT0 + 100);
  EXPECT_EQ(store->Counts().name_rows, 3u);
}

// Trace: day 0 sees A and C, both new (2, 2); day 1 sees A and B, only B new, A counted once
// across the restart (2, 1); day 2 nobody; day 3 A alone (1, 0).
TEST_F(HistoryStoreTest, DaysCountStationsSeenAndFirstSeenEachDay) {
  {
    auto store = open();
    see(*store, kA, "10.0.0.1", kT0 + 10);
    see(*store, kC, "10.0.0.3", kT0 + 20);
    see(*store, kC, "10.0.0.3", kT0 + 30);
    store->Flush();
    see(*store, kA, "10.0.0.1", kT0 + kDay + 5);
    see(*store, kB, "10.0.0.2", kT0 + kDay + 6);
    store->Stop();
  }
  // After a restart the same day counts A once more only on a day it was not seen yet.
  auto store = open();
  see(*store, kA, "10.0.0.1", kT0 + kDay + 100);
  see(*store, kA, "10.0.0.1", kT0 + 3 * kDay + 1);
  store->Flush();

  // The range starts 5 s into day 0 and still gives that day; the day starting at the end bound is
  // not included, so four days come back.
  const auto days = store->Days(kT0 + 5, kT0 + 4 * kDay);
  ASSERT_EQ(days.size(), 4u);
  const DayCount expected[] = {
      {kT0, 2, 2}, {kT0 + kDay, 2, 1}, {kT0 + 2 * kDay, 0, 0}, {kT0 + 3 * kDay, 1, 0}};
  for (std::size_t i = 0; i < days.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(days[i].day, expected[i].day);
    EXPECT_EQ(days[i].stations, expected[i].stations);
    EXPECT_EQ(days[i].new_stations, expected[i].new_stations);
  }
  EXPECT_EQ(store->FirstSeen(kA), kT0 + 10);
  EXPECT_EQ(store->FirstSeen("00-a0-c9-00-00-02"), kT0 + kDay + 6);
  // A station never seen gives nullopt; the dashed, lowercase spelling finds B.
  EXPECT_EQ(store->FirstSeen("00A0C9-0000FF"), std::nullopt);
}

// Seed on a new file opens a row for each station at its given time, and FirstSeen takes that
// time.
TEST_F(HistoryStoreTest, SeedOpensAHoldingForEachKnownStation) {
  auto store = open();
  ASSERT_TRUE(store->created());
  store->Seed({{kA, "10.0.0.1", 0, at(kT0 - 60)}, {kB, "10.0.0.2", 0, at(kT0 - 30)}});
  store->Flush();
  EXPECT_EQ(store->Holdings({.at = kT0}).size(), 2u);
  EXPECT_EQ(store->FirstSeen(kB), kT0 - 30);
}

TEST_F(HistoryStoreTest, RetentionByAgeKeepsOpenHoldings) {
  auto o = options();
  o.keep_days = std::chrono::days(1);
  o.gap = std::chrono::days(7);
  auto store = open(o);
  see(*store, kA, "10.0.0.1", kT0);
  see(*store, kA, "10.0.0.2", kT0 + 10);  // ends A's first row at kT0
  see(*store, kB, "10.0.0.3", kT0);       // B's row stays open
  see(*store, kC, "10.0.0.7", kT0 + 20);
  see(*store, kC, "10.0.0.8", kT0 + 30);  // an old closed row after an open one
  store->Raised({at(kT0), "new", kA, "10.0.0.1", "old"});
  store->Named({kA, "dns", "old.lan", at(kT0)});
  store->Flush();
  ASSERT_EQ(store->Counts().holding_rows, 5u);

  set_clock(kT0 + kDay + 3600);
  store->Raised({at(kT0 + kDay + 3600), "new", kC, "10.0.0.4", "recent"});
  store->Named({kA, "dns", "new.lan", at(kT0 + kDay + 3600)});
  store->Flush();  // the retention interval has passed on the clock

  std::vector<std::string> held;
  for (const Holding& h : store->Holdings({})) held.push_back(h.ip);
  // Ids 5, 3 and 2 remain, newest first: C's .8, B's .3 and A's .2, all open.
  EXPECT_THAT(held, ElementsAre("10.0.0.8", "10.0.0.3", "10.0.0.2"));
  const auto events = store->Events({});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "recent");
  const auto names = store->Names(kA);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].name, "new.lan");
  const auto counts = store->Counts();
  EXPECT_EQ(counts.holding_rows, 3u);
  EXPECT_EQ(counts.event_rows, 1u);
  EXPECT_EQ(counts.name_rows, 1u);
}

// A 256 KiB limit against about a megabyte of events; the clock moves three hours so that
// retention, due hourly, runs at the next flush.
TEST_F(HistoryStoreTest, RetentionBySizeDeletesTheOldestRowsAndShrinksTheFile) {
  auto o = options();
  o.max_bytes = 256 * 1024;
  auto store = open(o);
  // About 1 MB of events, then closed holdings, all within keep_days.
  const std::string text(150, 'x');
  for (int i = 0; i < 6000; ++i) {
    store->Raised({at(kT0 + i), "sweep", kA, "10.0.0.1", text + std::to_string(i)});
  }
  for (int i = 0; i < 200; ++i) {
    // B takes 200 addresses in turn, leaving 199 closed rows and one open, all newer than every
    // event (the last is at +5999).
    store->Seen({kB, "10.0.1." + std::to_string(i), 0, at(kT0 + 7000 + i)});
  }
  store->Flush();
  const auto before = store->Counts();
  ASSERT_EQ(before.event_rows, 6000u);

  set_clock(kT0 + 3 * 3600);
  store->Flush();
  EXPECT_EQ(lines_with("history over max_mb: "), 1u);
  const auto after = store->Counts();
  EXPECT_LT(after.event_rows, before.event_rows);
  // The oldest events went and the newest stayed; the holdings are newer than every event.
  const auto newest = store->Events({.limit = 1});
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].time, kT0 + 5999);
  // The oldest event, at kT0, went first, while the newest, at +5999, stayed.
  EXPECT_TRUE(store->Events({.until = kT0}).empty());
  EXPECT_EQ(after.holding_rows, before.holding_rows);
  EXPECT_EQ(store->Counts().event_rows, store->Events({.limit = 100'000}).size());

  store.reset();  // the last connection checkpoints the log into the file
  // 64 KiB of slack above max_bytes for what deleting rows cannot shrink.
  EXPECT_LE(std::filesystem::file_size(path()), o.max_bytes + 64 * 1024);
}

// A writer thread flushes without pause while the sqlite3 client reads the file from another
// process.
TEST_F(HistoryStoreTest, TheSqliteClientReadsTheFileWhileTheStoreWrites) {
  if (access("/usr/bin/sqlite3", X_OK) != 0) {
    GTEST_SKIP() << "the sqlite3 client is not installed (apt-get install sqlite3)";
  }
  auto store = open();
  see(*store, kA, "10.20.0.5", kT0);
  store->Flush();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; !done; ++i) {
      // B cycles through .10 to .209, never .5, so A stays the only holder of 10.20.0.5.
      store->Seen({kB, "10.20.0." + std::to_string(i % 200 + 10), 0, at(kT0 + i)});
      store->Raised({at(kT0 + i), "new", kB, "10.20.0.6", "new station"});
      store->Flush();
    }
  });
  const auto tables = sqlite3_client(path(), ".tables");
  const auto check = sqlite3_client(path(), "PRAGMA integrity_check;");
  const auto pragmas = sqlite3_client(
      path(), "PRAGMA user_version; PRAGMA journal_mode; PRAGMA auto_vacuum; PRAGMA synchronous;");
  // The documented query: who had 10.20.0.5 at a time.
  const auto who = sqlite3_client(
      path(),
      "SELECT mac FROM holding WHERE ip = '10.20.0.5' AND first_seen <= " + std::to_string(kT0) +
          " AND (last_seen >= " + std::to_string(kT0) + " OR open = 1) ORDER BY id DESC;");
  done = true;
  writer.join();
  ASSERT_TRUE(tables && check && pragmas && who);
  // The five tables named here must each appear in the client's table list.
  for (const char* table : {"holding", "event", "name", "station", "day"}) {
    EXPECT_THAT(*tables, HasSubstr(table));
  }
  EXPECT_EQ(*check, "ok\n");
  // Version 1, WAL, incremental vacuum (2), synchronous NORMAL is per connection and not
  // stored, so the client shows its own default (2, FULL).
  EXPECT_THAT(*pragmas, ::testing::StartsWith("1\nwal\n2\n"));
  EXPECT_EQ(*who, std::string(kA) + "\n");
}

TEST_F(HistoryStoreTest, AFileOfANewerSchemaIsRefused) {
  // Creates the file and closes it, so the client can then set user_version on an existing
  // database.
  open().reset();
  // Passes either when the client changed the version or when it is missing; the skip just below
  // handles the second case.
  ASSERT_TRUE(sqlite3_client(path(), "PRAGMA user_version = 2;") ||
              access("/usr/bin/sqlite3", X_OK) != 0);
  if (access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "the sqlite3 client is not installed";
  try {
    open();
    ADD_FAILURE() << "opened a file of schema version 2";
  } catch (const HistoryError& e) {
    EXPECT_THAT(e.what(), HasSubstr("schema version 2"));
  }
}

TEST_F(HistoryStoreTest, AFileThatIsNoDatabaseIsRefused) {
  // 8192 bytes of 'x' lack the SQLite header, so opening must throw, not create a new database.
  dir_.write("history.sqlite", std::string(8192, 'x'));
  EXPECT_THROW(open(), HistoryError);
}

// With room for 100, the 130 valid sightings lose 30; the unparsable address is counted apart as
// ignored.
TEST_F(HistoryStoreTest, AFullQueueDropsAndCountsInOneLinePerFlush) {
  auto o = options();
  o.max_queued = 100;
  auto store = open(o);
  for (int i = 0; i < 130; ++i) store->Seen({kA, "10.0.0.5", 0, at(kT0 + i)});
  store->Seen({kA, "not an address", 0, at(kT0)});
  store->Flush();
  EXPECT_THAT(lines(), ::testing::Contains("history queue full: 30 dropped"));
  EXPECT_EQ(lines_with("history sightings ignored: 1 "), 1u);
  // The first 100 were kept: the row was last seen at the hundredth.
  set_clock(kT0 + 100);
  store->Flush();
  // The kept sightings are i = 0 to 99, so the row was last seen at kT0 + 99.
  EXPECT_EQ(store->Holdings({}).at(0).last_seen, kT0 + 99);
  // Still one line, because nothing was dropped after the first flush reported.
  EXPECT_EQ(lines_with("history queue full: "), 1u);
}

// Another program holds the write lock: each flush fails, the rows stay and are counted, one
// line says why, and all of them are written once the lock is gone.
TEST_F(HistoryStoreTest, ALockedFileKeepsTheRowsUntilItCanWrite) {
  // BEGIN IMMEDIATE on a second connection takes the write lock and keeps it until COMMIT.
  auto store = open();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  see(*store, kA, "10.0.0.5", kT0);
  store->Raised({at(kT0), "new", kA, "10.0.0.5", "new station"});
  store->Flush();
  store->Flush();
  const auto failing = store->Counts();
  EXPECT_GE(failing.write_errors_total, 2u * 2u);  // at least two rows, twice
  // One line, even though two flushes failed.
  EXPECT_EQ(lines_with("history write failed: database is locked"), 1u);
  EXPECT_TRUE(store->Holdings({}).empty());

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  store->Flush();
  EXPECT_EQ(store->Holdings({}).size(), 1u);
  EXPECT_EQ(store->Events({}).size(), 1u);
  EXPECT_EQ(lines_with("history written again: "), 1u);
  // The successful write adds no error, so the total stays where the failures left it.
  EXPECT_EQ(store->Counts().write_errors_total, failing.write_errors_total);
}

// The disk fills up: no file may grow past its size (as with ENOSPC, for root too). The
// writer is the only thread here writing files.
TEST_F(HistoryStoreTest, AFullDiskKeepsTheRowsUntilThereIsRoomAgain) {
  // This first flush creates the -wal file; the limit below is set to its current size, so any
  // growth fails.
  auto store = open();
  see(*store, kA, "10.0.0.5", kT0);
  store->Flush();
  const std::string wal = path().string() + "-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));
  const std::string text(200, 'x');
  {
    fakes::FileSizeLimit limit(std::filesystem::file_size(wal));
    if (!limit.active()) GTEST_SKIP() << "cannot lower the file size limit";
    for (int i = 0; i < 500; ++i) {
      store->Raised({at(kT0 + i), "sweep", kA, "10.0.0.5", text});
    }
    see(*store, kB, "10.0.0.6", kT0 + 600);
    store->Flush();
    store->Flush();
    // 500 events plus B's sighting make 501 rows, each failing in two flushes.
    EXPECT_GE(store->Counts().write_errors_total, 2u * 501u);
    EXPECT_EQ(lines_with("history write failed: "), 1u);
    EXPECT_TRUE(store->Events({}).empty());
  }
  // The limit ended with its scope, so this flush writes every kept row at once.
  store->Flush();
  EXPECT_EQ(store->Counts().event_rows, 500u);
  EXPECT_EQ(store->Events({.limit = 1000}).size(), 500u);
  EXPECT_EQ(store->Holdings({.ip = "10.0.0.6"}).size(), 1u);
  EXPECT_EQ(lines_with("history written again: "), 1u);
  store.reset();
  const auto check = sqlite3_client(path(), "PRAGMA integrity_check;");
  if (check) {
    EXPECT_EQ(*check, "ok\n");
  }
}

// Six readers query while the main thread writes 50 rounds; each reader counts any row that breaks
// the invariants.
TEST_F(HistoryStoreTest, QueriesRunOnSeveralThreadsWhileTheStoreWrites) {
  auto store = open();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        // Every row of .7 is A's, every row of B is .8, whatever a reader catches.
        for (const Holding& h : store->Holdings({.ip = "10.0.0.7"})) bad += h.mac != kA;
        for (const Holding& h : store->Holdings({.mac = kB})) bad += h.ip != "10.0.0.8";
        for (const Event& e : store->Events({.kind = "new"})) bad += e.mac != kA;
        // Its result is unused; it only runs while writes go on.
        store->Days(kT0, kT0 + 2 * kDay);
      }
    });
  }
  // Sightings 4000 s apart exceed the 3600 s gap, so A's and B's each open a new row every round:
  // 50 each, 100 in all.
  for (int i = 0; i < 50; ++i) {
    // A's row of .7 breaks at each gap, so that rows keep coming.
    store->Seen({kA, "10.0.0.7", 0, at(kT0 + i * 4000)});
    store->Seen({kB, "10.0.0.8", 0, at(kT0 + i * 4000)});
    store->Raised({at(kT0 + i), "new", kA, "10.0.0.7", "new station"});
    store->Flush();
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(store->Holdings({.ip = "10.0.0.7"}).size(), 50u);
  EXPECT_EQ(store->Counts().holding_rows, 100u);
}

// A writer killed with SIGKILL in the middle of its flushes: the file is whole, the next open
// counts what it holds, and its open rows go on after the restart. The writer is this program
// run again with HW_HISTORY_CHILD naming the file.
TEST(HistoryStoreKill, AKilledWriterLeavesAWholeFile) {
  // The child is this test program run again, limited to HistoryStoreKill.Child, with only
  // HW_HISTORY_CHILD in its environment.
  fakes::TempDir dir;
  const std::string file = (dir.path() / "history.sqlite").string();
  const std::string env = "HW_HISTORY_CHILD=" + file;
  char* const argv[] = {const_cast<char*>("/proc/self/exe"),
                        const_cast<char*>("--gtest_filter=HistoryStoreKill.Child"), nullptr};
  char* const envp[] = {const_cast<char*>(env.c_str()), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp), 0);

  // Kill it once a few hundred rows are in; count them from a connection of our own.
  auto rows = [&]() -> std::int64_t {
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 1000);
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM holding", -1, &statement, nullptr) ==
              SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        count = sqlite3_column_int64(statement, 0);
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
  };
  // Waits until at least 300 holding rows are committed before killing the child.
  const bool written = fakes::eventually([&] { return rows() >= 300; });
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(written) << "the child wrote nothing";
  // Counted after the child is dead, so nothing changes it before the store opens.
  const std::int64_t before = rows();

  fakes::FakeClock clock(at(kT0));
  HistoryOptions o;
  o.path = file;
  o.flush_interval = 1h;
  // A null log callback; nothing here reads log lines.
  HistoryStore store(o, clock, nullptr);
  EXPECT_EQ(static_cast<std::int64_t>(store.Counts().holding_rows), before);
  // The child's station 7 holds one address throughout: its open row goes on.
  const auto open_rows = store.Holdings({.mac = "00A0C9-000007"});
  ASSERT_EQ(open_rows.size(), 1u);
  ASSERT_TRUE(open_rows[0].open);
  // One second after the row's last sighting is well within the gap, so the same row goes on and
  // keeps its id.
  store.Seen({"00A0C9-000007", "10.1.0.7", 0, at(open_rows[0].last_seen + 1)});
  store.Flush();
  EXPECT_EQ(store.Holdings({.mac = "00A0C9-000007"}).at(0).id, open_rows[0].id);
  store.Stop();
  const auto check = sqlite3_client(file, "PRAGMA integrity_check;");
  if (check) {
    EXPECT_EQ(*check, "ok\n");
  }
}

// Loops until killed; run directly, without the variable, it skips.
TEST(HistoryStoreKill, Child) {
  const char* file = getenv("HW_HISTORY_CHILD");
  if (file == nullptr) GTEST_SKIP() << "run by AKilledWriterLeavesAWholeFile";
  fakes::FakeClock clock(at(kT0));
  HistoryOptions o;
  o.path = file;
  o.flush_interval = 1h;
  o.open_refresh = 0s;
  HistoryStore store(o, clock, nullptr);
  // Station 7 keeps its address; the others move every round, a new row each.
  for (int round = 0;; ++round) {
    // Station 7's address never changes, so it keeps a single open row.
    store.Seen({"00A0C9-000007", "10.1.0.7", 0, at(kT0 + round)});
    for (int s = 0; s < 20; ++s) {
      char mac[16];
      // Eleven fixed characters plus two digits and the terminator fit the 16-byte buffer.
      snprintf(mac, sizeof mac, "00A0C9-1000%02d", s);
      // The third octet follows round % 200, so each station moves every round and opens a new row
      // each time.
      store.Seen({mac, "10.2." + std::to_string(round % 200) + "." + std::to_string(s), 0,
                  at(kT0 + round)});
    }
    store.Raised({at(kT0 + round), "new", "00A0C9-000007", "10.1.0.7", "round"});
    store.Flush();
  }
}

}  // namespace
}  // namespace hw::history
