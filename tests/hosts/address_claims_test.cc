#include "hosts/address_claims.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace hw::hosts {
namespace {

using namespace std::chrono_literals;

const AddressClaims::TimePoint kStart = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16};

TEST(ParseIpv4Test, TakesDottedQuadsOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> address;
  } cases[] = {
      {"192.168.1.20", 0xC0A80114},    {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFF}, {"010.0.0.1", 0x0A000001},
      {"192.168.1.256", std::nullopt}, {"192.168.1", std::nullopt},
      {"192.168.1.20.", std::nullopt}, {"192.168.1.20(D)", std::nullopt},
      {"192.168..20", std::nullopt},   {"+1.2.3.4", std::nullopt},
      {"1.2.3.0004", std::nullopt},    {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ipv4(c.text), c.address);
  }
}

// Each step is one claim at kStart + minute; the text is what is reported, "" for nothing.
TEST(AddressClaimsTest, ReportsEachPairOncePerWindow) {
  struct Step {
    int minute;
    const char* ip;
    const char* mac;
    const char* report;
    bool release_first = false;  // the step's station is seen at another address first
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a second station within the window, then back",
       {{0, "10.0.0.1", "A", ""},
        {10, "10.0.0.1", "B", "moved A B"},
        {11, "10.0.0.1", "B", ""},
        {12, "10.0.0.1", "A", "flip-flop B A"},
        {13, "10.0.0.1", "B", ""},
        {14, "10.0.0.1", "A", ""}}},
      {"the holder unseen for longer than the window has left, and is forgotten",
       {{0, "10.0.0.1", "A", ""}, {61, "10.0.0.1", "B", ""}, {62, "10.0.0.1", "A", "moved B A"}}},
      {"the station back after a move within the window is a flip-flop",
       {{0, "10.0.0.1", "A", ""},
        {1, "10.0.0.2", "A", "", /*release_first=*/true},
        {2, "10.0.0.1", "B", ""},
        {3, "10.0.0.1", "A", "flip-flop B A"}}},
      {"exactly the window is still within it",
       {{0, "10.0.0.1", "A", ""}, {60, "10.0.0.1", "B", "moved A B"}}},
      {"a pair is reported again once its window has passed",
       {{0, "10.0.0.1", "A", ""},
        {1, "10.0.0.1", "B", "moved A B"},
        {30, "10.0.0.1", "A", "flip-flop B A"},
        {59, "10.0.0.1", "B", ""},
        {62, "10.0.0.1", "A", ""},
        {63, "10.0.0.1", "B", "flip-flop A B"},
        {95, "10.0.0.1", "A", "flip-flop B A"}}},
      {"a third station is its own pair",
       {{0, "10.0.0.1", "A", ""},
        {1, "10.0.0.1", "B", "moved A B"},
        {2, "10.0.0.1", "C", "moved B C"}}},
      {"a holder that moved to another address leaves this one free",
       {{0, "10.0.0.1", "A", ""},
        {1, "10.0.0.2", "A", "", /*release_first=*/true},
        {2, "10.0.0.1", "B", ""}}},
      {"probes and texts that are not addresses claim nothing",
       {{0, "0.0.0.0", "A", ""},
        {1, "0.0.0.0", "B", ""},
        {2, "10.0.0.1(D)", "A", ""},
        {3, "10.0.0.1(D)", "B", ""}}},
      {"addresses are apart",
       {{0, "10.0.0.1", "A", ""}, {1, "10.0.0.2", "B", ""}, {2, "10.0.0.3", "A", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddressClaims claims;
    std::string last_ip_of_a = "10.0.0.1";
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.minute);
      if (step.release_first) claims.release(last_ip_of_a, step.mac);
      const auto conflict =
          claims.claim(step.ip, step.mac, kStart + std::chrono::minutes(step.minute), 60min);
      const std::string report = conflict ? std::string(change_text(conflict->change)) + " " +
                                                conflict->old_mac + " " + conflict->new_mac
                                          : "";
      EXPECT_EQ(report, step.report);
      if (conflict) {
        EXPECT_EQ(conflict->ip, step.ip);
      }
    }
  }
}

TEST(AddressClaimsTest, ReleaseByAStationThatNoLongerHoldsTheAddressChangesNothing) {
  AddressClaims claims;
  claims.claim("10.0.0.1", "A", kStart, 60min);
  EXPECT_TRUE(claims.claim("10.0.0.1", "B", kStart + 1min, 60min));
  claims.release("10.0.0.1", "A");  // A moved on; B still holds it
  const auto conflict = claims.claim("10.0.0.1", "C", kStart + 2min, 60min);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->old_mac, "B");
}

TEST(AddressClaimsTest, AThousandSpoofedRepliesGiveOneReport) {
  AddressClaims claims;
  claims.claim("10.0.0.1", "A", kStart, 60min);
  int reports = 0;
  for (int i = 0; i < 1000; ++i) {
    reports += claims.claim("10.0.0.1", "B", kStart + std::chrono::milliseconds(i), 60min) ? 1 : 0;
  }
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(claims.size(), 1u);
}

TEST(AddressClaimsTest, RecentConflictsListsEachAddressOnceUntilItsWindowPasses) {
  AddressClaims claims;
  claims.claim("10.0.0.9", "A", kStart, 60min);
  claims.claim("10.0.0.10", "C", kStart, 60min);
  claims.claim("10.0.0.9", "B", kStart + 1min, 60min);
  claims.claim("10.0.0.9", "A", kStart + 2min, 60min);  // the later conflict is the one listed
  claims.claim("10.0.0.10", "D", kStart + 30min, 60min);

  const auto [listed, left_out] = claims.recent_conflicts(kStart + 40min, 60min, 10);
  EXPECT_EQ(left_out, 0u);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ip, "10.0.0.9");  // by address, not by text
  EXPECT_EQ(listed[0].change, ClaimChange::kFlipFlop);
  EXPECT_EQ(listed[0].old_mac, "B");
  EXPECT_EQ(listed[0].new_mac, "A");
  EXPECT_EQ(listed[0].at, kStart + 2min);
  EXPECT_EQ(listed[1].ip, "10.0.0.10");

  const auto later = claims.recent_conflicts(kStart + 63min, 60min, 10).conflicts;
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].ip, "10.0.0.10");
  EXPECT_TRUE(claims.recent_conflicts(kStart + 91min, 60min, 10).conflicts.empty());
  EXPECT_EQ(claims.recent_size(), 0u);
}

// Many pairs over a long time: a pair seen again after its window is reported again, and the
// addresses claimed more than a window ago are dropped.
TEST(AddressClaimsTest, ExpiredPairsAreForgotten) {
  AddressClaims claims;
  int reports = 0;
  for (int i = 0; i < 5000; ++i) {
    const auto at = kStart + std::chrono::minutes(i);
    const std::string ip = "10.0." + std::to_string(i % 7) + ".1";
    claims.claim(ip, "A", at, 1min);
    reports += claims.claim(ip, "B" + std::to_string(i % 3), at, 1min) ? 1 : 0;
  }
  EXPECT_EQ(reports, 5000);
  // Those of this minute and the last: exactly a window old is still within it.
  EXPECT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims.reported_size(), 2u);
  EXPECT_EQ(claims.recent_size(), 2u);
}

// The address of sweep step i: 10.x.y.z from 10.0.0.1 on.
std::string swept(std::size_t i) {
  const std::size_t n = i + 1;
  char text[16];
  std::snprintf(text, sizeof text, "10.%zu.%zu.%zu", n >> 16 & 0xFF, n >> 8 & 0xFF, n & 0xFF);
  return text;
}

// One station sends ARP with a new sender address each time, a millisecond apart: all within
// the window. It keeps its quota of the watch, its oldest claims going first, and is reported
// once as sweeping; two other stations' conflict is still found, and nothing is refused.
TEST(AddressClaimsTest, OneStationSweepingKeepsToItsQuota) {
  AddressClaims claims;
  constexpr std::size_t kSweep = 70'000;
  std::vector<AddressSweep> sweeps;
  claims.claim("192.168.1.20", "B", kStart, 60min);
  for (std::size_t i = 0; i < kSweep; ++i) {
    EXPECT_FALSE(claims.claim(swept(i), "A", kStart + std::chrono::milliseconds(i), 60min));
    if (auto sweep = claims.take_sweep()) sweeps.push_back(std::move(*sweep));
  }
  ASSERT_EQ(sweeps.size(), 1u);
  EXPECT_EQ(sweeps[0].mac, "A");
  EXPECT_EQ(sweeps[0].ip, swept(AddressClaims::kPerStation));
  EXPECT_EQ(sweeps[0].claimed, AddressClaims::kPerStation + 1);
  EXPECT_EQ(sweeps[0].window, 60min);
  EXPECT_EQ(claims.held_by("A"), AddressClaims::kPerStation);
  EXPECT_EQ(claims.size(), AddressClaims::kPerStation + 1);
  EXPECT_EQ(claims.refused(), 0u);

  const auto later = kStart + 5min;
  const auto moved = claims.claim("192.168.1.20", "C", later, 60min);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->old_mac, "B");
  EXPECT_FALSE(claims.take_sweep());
  // The newest of A's claims are watched, the oldest not.
  EXPECT_TRUE(claims.claim(swept(kSweep - 1), "C", later, 60min));
  EXPECT_FALSE(claims.claim(swept(0), "C", later, 60min));
}

// The quota per station, as a table: claims made (a second apart, one station unless the step
// says), what the watch holds after, and the sweeps reported.
TEST(AddressClaimsTest, EachStationKeepsItsOwnNewestClaims) {
  AddressClaims claims;
  auto at = kStart;
  const auto sweep = [&](const char* mac, std::size_t from, std::size_t count,
                         std::size_t per_station, std::chrono::minutes window = 60min) {
    std::vector<std::size_t> reported;
    for (std::size_t i = from; i < from + count; ++i) {
      at += 1s;
      claims.claim(swept(i), mac, at, window, 0, per_station);
      if (const auto s = claims.take_sweep()) reported.push_back(s->claimed);
    }
    return reported;
  };
  // At the quota: no sweep.
  EXPECT_TRUE(sweep("A", 0, 10, 10).empty());
  EXPECT_EQ(claims.held_by("A"), 10u);
  // One more: reported once, with the count that went past.
  EXPECT_EQ(sweep("A", 10, 20, 10), std::vector<std::size_t>{11});
  EXPECT_EQ(claims.held_by("A"), 10u);
  // Another station has a quota of its own; refreshing a claim keeps it among the newest.
  EXPECT_TRUE(sweep("B", 100, 10, 10).empty());
  claims.claim(swept(100), "B", at += 1s, 60min, 0, 10);
  EXPECT_EQ(sweep("B", 110, 1, 10), std::vector<std::size_t>{11});
  EXPECT_EQ(claims.held_by("B"), 10u);
  EXPECT_TRUE(claims.claim(swept(100), "C", at += 1s, 60min, 0, 10));   // B's, kept
  EXPECT_EQ(claims.held_by("B"), 9u);                                   // taken over by C
  EXPECT_FALSE(claims.claim(swept(101), "C", at += 1s, 60min, 0, 10));  // B's oldest, gone
  // A lower quota drops the excess at the station's next new claim.
  EXPECT_EQ(sweep("A", 200, 1, 4), std::vector<std::size_t>{});  // reported within the window
  EXPECT_EQ(claims.held_by("A"), 4u);
  // A window later the station may be reported again.
  at += 61min;
  EXPECT_EQ(sweep("A", 300, 5, 4), std::vector<std::size_t>{5});
  EXPECT_EQ(claims.stations(), 1u);  // the others' claims aged out
}

// Stations sweeping at once share the watch: it is full only once max_watched / per_station of
// them hold their quota, and then refuses the addresses of other stations while those already
// watched stay. A station at its quota still moves on, its own oldest claim making room.
TEST(AddressClaimsTest, ManyStationsAtTheirQuotaFillTheWatch) {
  AddressClaims claims(100);
  auto at = kStart;
  for (int station = 0; station < 12; ++station) {
    for (std::size_t i = 0; i < 20; ++i) {
      claims.claim(swept(station * 1000 + i), "S" + std::to_string(station), at += 1ms, 60min, 0,
                   10);
    }
  }
  EXPECT_EQ(claims.size(), 100u);
  EXPECT_EQ(claims.stations(), 10u);
  EXPECT_EQ(claims.refused(), 2u * 20u);
  EXPECT_TRUE(claims.claim(swept(19), "X", at += 1ms, 60min, 0, 10));
  EXPECT_FALSE(claims.claim(swept(5000), "S1", at += 1ms, 60min, 0, 10));
  EXPECT_EQ(claims.size(), 100u);
  EXPECT_EQ(claims.refused(), 2u * 20u);
  EXPECT_TRUE(claims.claim(swept(5000), "X", at += 1ms, 60min, 0, 10));
  EXPECT_FALSE(claims.claim(swept(6000), "X", at += 1ms, 60min, 0, 10));  // X holds 2 of 10
  EXPECT_EQ(claims.refused(), 2u * 20u + 1u);
}

// Two stations, each allowed the whole watch, sweep the same range in turn on a watch of 1000
// addresses: the first 1000 are watched and give one report each per pair (A to B, then back);
// the rest are refused every time.
TEST(AddressClaimsTest, TwoStationsSweepingTheSameRangeStayWithinTheCap) {
  constexpr std::size_t kCap = 1000;
  constexpr std::size_t kSweep = 200'000;
  AddressClaims claims(kCap);
  std::size_t moved = 0;
  std::size_t flip_flops = 0;
  auto at = kStart;
  const auto sweep = [&](const char* mac, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      at += 1ms;
      const auto conflict = claims.claim(swept(i), mac, at, 60min, 0, kSweep);
      if (!conflict) continue;
      ++(conflict->change == ClaimChange::kMoved ? moved : flip_flops);
      EXPECT_LT(i, kCap);
    }
    EXPECT_EQ(claims.size(), kCap);
    EXPECT_LE(claims.reported_size(), 2 * kCap);
    EXPECT_LE(claims.recent_size(), kCap);
  };
  sweep("A", kSweep);
  sweep("B", kSweep);
  EXPECT_EQ(moved, kCap);
  sweep("A", kSweep);
  EXPECT_EQ(flip_flops, kCap);
  // B again: each pair was reported within the window.
  sweep("B", 2 * kCap);
  EXPECT_EQ(moved + flip_flops, 2 * kCap);
  EXPECT_EQ(claims.refused(), 3 * (kSweep - kCap) + kCap);
  EXPECT_EQ(claims.reported_size(), 2 * kCap);
  EXPECT_EQ(claims.recent_size(), kCap);
}

// What has aged out of the window goes as the watch grows, without a read of the conflicts,
// and makes room in a full watch.
TEST(AddressClaimsTest, ClaimsOlderThanTheWindowArePrunedAsTheWatchGrows) {
  AddressClaims claims(100);
  for (std::size_t i = 0; i < 100; ++i) claims.claim(swept(i), "A", kStart, 60min);
  for (std::size_t i = 0; i < 40; ++i) claims.claim(swept(i), "B", kStart + 1min, 60min);
  EXPECT_EQ(claims.size(), 100u);
  EXPECT_EQ(claims.reported_size(), 40u);
  EXPECT_EQ(claims.recent_size(), 40u);

  // Full, and all of it within the window: refused.
  EXPECT_FALSE(claims.claim(swept(100), "C", kStart + 60min, 60min));
  EXPECT_EQ(claims.refused(), 1u);
  EXPECT_EQ(claims.size(), 100u);

  // A's 60 unchanged claims have aged out: the next claim drops them and is watched.
  EXPECT_FALSE(claims.claim(swept(100), "C", kStart + 60min + 1s, 60min));
  EXPECT_EQ(claims.refused(), 1u);
  EXPECT_EQ(claims.size(), 41u);
  EXPECT_EQ(claims.reported_size(), 40u);
  // B's claims are a minute younger and still conflict.
  EXPECT_TRUE(claims.claim(swept(0), "C", kStart + 60min + 2s, 60min));

  // A window later, only the last claims are left, and nothing of the conflicts.
  EXPECT_FALSE(claims.claim(swept(200), "C", kStart + 121min, 60min));
  EXPECT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims.reported_size(), 0u);
  EXPECT_EQ(claims.recent_size(), 0u);
}

// Many stations taking turns at one address within the window: a pair for each, of which at
// most twice the cap are remembered, the oldest forgotten first.
TEST(AddressClaimsTest, ReportedPairsAreCappedAtTwiceTheWatch) {
  AddressClaims claims(10);
  int reports = 0;
  for (int i = 0; i < 100; ++i) {
    reports +=
        claims.claim("10.0.0.1", "M" + std::to_string(i), kStart + std::chrono::seconds(i), 60min)
            ? 1
            : 0;
  }
  EXPECT_EQ(reports, 99);
  EXPECT_EQ(claims.reported_size(), 20u);
  EXPECT_EQ(claims.recent_size(), 1u);
  EXPECT_TRUE(claims.claim("10.0.0.1", "M98", kStart + 101s, 60min));   // M99 to M98: new
  EXPECT_FALSE(claims.claim("10.0.0.1", "M99", kStart + 102s, 60min));  // M98 to M99: recent
  EXPECT_TRUE(claims.claim("10.0.0.1", "M0", kStart + 103s, 60min));
  EXPECT_TRUE(claims.claim("10.0.0.1", "M1", kStart + 104s, 60min));  // M0 to M1: forgotten
  EXPECT_EQ(claims.reported_size(), 20u);
}

// The conflicts page's copy: the latest max_rows, in address order, and how many more.
TEST(AddressClaimsTest, RecentConflictsAreTheLatestInAddressOrder) {
  AddressClaims claims;
  for (std::size_t i = 0; i < 50; ++i) claims.claim(swept(i), "A", kStart, 60min);
  for (std::size_t i = 0; i < 50; ++i) {
    // Address 49 first, address 0 last.
    claims.claim(swept(49 - i), "B", kStart + 1min + std::chrono::seconds(i), 60min);
  }
  const auto [listed, left_out] = claims.recent_conflicts(kStart + 2min, 60min, 10);
  EXPECT_EQ(left_out, 40u);
  ASSERT_EQ(listed.size(), 10u);
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].ip, swept(i));
  const auto all = claims.recent_conflicts(kStart + 2min, 60min, 1000);
  EXPECT_EQ(all.conflicts.size(), 50u);
  EXPECT_EQ(all.left_out, 0u);
}

}  // namespace
}  // namespace hw::hosts
