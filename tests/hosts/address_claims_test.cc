#include "hosts/address_claims.h"

#include <gtest/gtest.h>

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
      {"the holder unseen for longer than the window has left",
       {{0, "10.0.0.1", "A", ""},
        {61, "10.0.0.1", "B", ""},
        {62, "10.0.0.1", "A", "flip-flop B A"}}},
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

  const auto listed = claims.recent_conflicts(kStart + 40min, 60min);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ip, "10.0.0.9");  // by address, not by text
  EXPECT_EQ(listed[0].change, ClaimChange::kFlipFlop);
  EXPECT_EQ(listed[0].old_mac, "B");
  EXPECT_EQ(listed[0].new_mac, "A");
  EXPECT_EQ(listed[0].at, kStart + 2min);
  EXPECT_EQ(listed[1].ip, "10.0.0.10");

  const auto later = claims.recent_conflicts(kStart + 63min, 60min);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].ip, "10.0.0.10");
  EXPECT_TRUE(claims.recent_conflicts(kStart + 91min, 60min).empty());
}

// Many pairs over a long time, past several prunings: a pair seen again after its window is
// reported again.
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
  EXPECT_EQ(claims.size(), 7u);
}

}  // namespace
}  // namespace hw::hosts
