/*
 * Tests MinuteDigest, which lets the first limit alerts of each clock minute go out alone and
 * holds the rest in that minute's digest. It also tests digest_text, which renders a digest. A
 * FakeClock drives the minutes. take_ended hands over a digest only after its minute is over, and
 * admit returns the previous minute's digest when a new minute begins. take_held hands over the
 * current digest at once and empties it.
 */
#include "alerts/alert_digest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fixed_local_time.h"

namespace hw::alerts {
namespace {

using std::chrono::seconds;

// 2026-12-17 12:34:00 UTC, the start of a minute.
constexpr std::chrono::sys_seconds kMinute{std::chrono::seconds(1'797'510'840)};

// Stations differ by n in IP, MAC and host name. n = 1 gives the MAC "00005E-0053" + "11" =
// "00005E-005311", as the text test expects.
frames::tentry station(int n) {
  return {.IP = "10.0.0." + std::to_string(n),
          .MAC = "00005E-0053" + std::to_string(10 + n % 90),
          .Vendor = "Acme",
          .LastSeen = "12/17/26 12:34:05",
          .HostName = "pc" + std::to_string(n)};
}

class MinuteDigestTest : public ::testing::Test {
 protected:
  // Admits count stations at the clock's time; how many went out alone.
  std::size_t admit(int count, std::size_t limit, int first = 0) {
    std::size_t alone = 0;
    for (int n = first; n < first + count; ++n) {
      const auto admission = digest_.admit(clock_.now(), limit, station(n));
      EXPECT_FALSE(admission.ended) << "station " << n;
      if (admission.alone) ++alone;
    }
    return alone;
  }

  // Starts 5 s into kMinute.
  fakes::FakeClock clock_{kMinute + seconds(5)};
  MinuteDigest digest_;
};

TEST_F(MinuteDigestTest, FirstNGoAloneTheRestWaitForTheMinutesEnd) {
  // Ten stations with a limit of 3: 3 go alone and 7 are held.
  EXPECT_EQ(admit(10, 3), 3u);
  clock_.advance(seconds(54));  // 12:34:59, still the same minute
  EXPECT_FALSE(digest_.take_ended(clock_.now()));

  clock_.advance(seconds(1));  // 12:35:00
  const auto ended = digest_.take_ended(clock_.now());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->minute, kMinute);
  EXPECT_EQ(ended->count(), 7u);
  EXPECT_EQ(ended->more, 0u);
  ASSERT_EQ(ended->stations.size(), 7u);
  // The held stations keep admission order, from the fourth admitted (station 3) to the last.
  EXPECT_EQ(ended->stations.front(), station(3));
  EXPECT_EQ(ended->stations.back(), station(9));
  EXPECT_FALSE(digest_.take_ended(clock_.now())) << "a digest is sent once";
}

TEST_F(MinuteDigestTest, TheNextMinuteStartsFresh) {
  EXPECT_EQ(admit(5, 2), 2u);
  clock_.advance(seconds(60));
  // The first alert of the next minute brings the last minute's digest if nobody took it.
  const auto admission = digest_.admit(clock_.now(), 2, station(50));
  EXPECT_TRUE(admission.alone);
  ASSERT_TRUE(admission.ended);
  EXPECT_EQ(admission.ended->count(), 3u);
  // Station 50 already used one of the new minute's 2 alone slots, so of 51–53 only 51 goes alone
  // and 52 and 53 are held.
  EXPECT_EQ(admit(3, 2, 51), 1u);
  const auto ended = digest_.take_ended(clock_.now() + seconds(60));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->minute, kMinute + seconds(60));
  EXPECT_EQ(ended->stations, (std::vector<frames::tentry>{station(52), station(53)}));
}

TEST_F(MinuteDigestTest, AStormIsCappedAndTheRestCounted) {
  // Limit 10: 10 go alone, kMaxDigestStations are kept, and the rest only add to more.
  EXPECT_EQ(admit(100'000, 10), 10u);
  const auto held = digest_.take_held();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->stations.size(), kMaxDigestStations);
  EXPECT_EQ(held->more, 100'000u - 10u - kMaxDigestStations);
  EXPECT_EQ(held->stations.front(), station(10));
}

TEST_F(MinuteDigestTest, ALimitOfZeroSendsEveryAlertAlone) {
  // A limit of 0 holds nothing, so there is never a digest to take.
  EXPECT_EQ(admit(50, 0), 50u);
  EXPECT_FALSE(digest_.take_held());
  EXPECT_FALSE(digest_.take_ended(clock_.now() + seconds(60)));
}

TEST_F(MinuteDigestTest, TheStopTakesADigestWhoseMinuteGoesOn) {
  EXPECT_EQ(admit(4, 1), 1u);
  // The minute is not over, so take_ended gives nothing. take_held takes the 3 held stations and
  // leaves none.
  EXPECT_FALSE(digest_.take_ended(clock_.now()));
  const auto held = digest_.take_held();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->count(), 3u);
  EXPECT_FALSE(digest_.take_held());
}

TEST(DigestTextTest, ListsEachStationAndCountsTheRest) {
  fakes::use_utc_and_c_locale();
  const Digest digest{.minute = std::chrono::floor<std::chrono::minutes>(kMinute),
                      .stations = {station(1), station(2)},
                      .more = 5};
  // The heading counts listed plus more (2 + 5 = 7). Lines are joined by the given separator, with
  // none after the last.
  EXPECT_EQ(digest_text(digest, "\r\n"),
            "7 new hosts in the minute from 12/17/26 12:34:00\r\n"
            "00005E-005311 10.0.0.1 (Acme) pc1 last seen 12/17/26 12:34:05\r\n"
            "00005E-005312 10.0.0.2 (Acme) pc2 last seen 12/17/26 12:34:05\r\n"
            "... and 5 more");
}

}  // namespace
}  // namespace hw::alerts
