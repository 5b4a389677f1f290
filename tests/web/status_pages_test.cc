/*
 * Checks the adapter statistics, speed and address-conflict status pages against exact expected
 * HTML. FakeAdapterStatistics answers OID queries from a map, and only for the device "hw0". That
 * lets one stats page carry both answered counters and counters shown as "not supported". The
 * speed and conflict tests fix the time zone and locale first, so the formatted timestamps are the
 * same on every machine. The expected strings pin the blank lines between counter groups, the
 * escaping of text that comes from the system, and how large figures are truncated.
 */
#include "web/status_pages.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/adapter_statistics.h"
#include "tests/fakes/fixed_local_time.h"

namespace hw::web {
namespace {

using namespace std::chrono_literals;

// Answers the OIDs it was given, for one adapter.
class FakeAdapterStatistics final : public platform::AdapterStatistics {
 public:
  // Any device other than "hw0", or any OID missing from the map, gets no value; the page is
  // expected to print such a counter as "not supported".
  std::optional<std::uint64_t> QueryAdapterOid(std::uint32_t oid,
                                               std::string_view device_name) const override {
    const auto found = values.find(oid);
    if (device_name != "hw0" || found == values.end()) return std::nullopt;
    return found->second;
  }
  // Maps each OID to the value it reports; tests fill it directly before building a page.
  std::map<std::uint32_t, std::uint64_t> values;
};

// The stats page opens with a five-second refresh and the stylesheet link; only the exact-match
// test uses the whole head.
constexpr const char* kStatsHead =
    "<html><head><META HTTP-EQUIV=\"refresh\" CONTENT=\"5\"><link rel=\"stylesheet\" "
    "type=\"text/css\" href=\"style.css\"/></head><body>\r\n";

TEST(StatusPagesTest, StatsPageShowsEachCounterOrThatTheAdapterCannotTell) {
  FakeAdapterStatistics adapter;
  // The thirteen general counters, one of them past 32 bits; no 802.3 counters.
  std::uint64_t value = 0;
  // Each counter gets its position in this list, 1 to 13, so every line of the expected page can
  // be traced back to it: XMIT_ERROR is third and reads 3.
  for (const std::uint32_t oid :
       {platform::OID_GEN_XMIT_OK, platform::OID_GEN_RCV_OK, platform::OID_GEN_XMIT_ERROR,
        platform::OID_GEN_RCV_ERROR, platform::OID_GEN_RCV_NO_BUFFER,
        platform::OID_GEN_DIRECTED_FRAMES_XMIT, platform::OID_GEN_MULTICAST_FRAMES_XMIT,
        platform::OID_GEN_BROADCAST_FRAMES_XMIT, platform::OID_GEN_DIRECTED_FRAMES_RCV,
        platform::OID_GEN_MULTICAST_FRAMES_RCV, platform::OID_GEN_BROADCAST_FRAMES_RCV,
        platform::OID_GEN_RCV_CRC_ERROR, platform::OID_GEN_TRANSMIT_QUEUE_LENGTH}) {
    adapter.values[oid] = ++value;
  }
  // Replacing the positional 1 shows that the printed value comes from the query, not from the
  // order.
  adapter.values[platform::OID_GEN_XMIT_OK] = 16;
  // This is above 2^32 (4,294,967,296), so the page must print the full 64-bit value.
  adapter.values[platform::OID_GEN_RCV_OK] = 6'000'000'000;
  // Blank "<br>" lines split the counters into groups of 5, 6 and 2 general and 3 and 7 of 802.3.
  // All ten 802.3 counters read "not supported" because the map holds none of them.
  EXPECT_EQ(BuildAdapterStatsPage(adapter, "hw0"),
            std::string(kStatsHead) +
                "->DeviceID:hw0<br><BR>\r\n"
                "->General<br>\r\n"
                "XMIT_OK=16<br>\r\nRCV_OK=6000000000<br>\r\nXMIT_ERROR=3<br>\r\n"
                "RCV_ERROR=4<br>\r\nRCV_NO_BUFFER=5<br>\r\n"
                "<br>\r\n"
                "DIRECTED_FRAMES_XMIT=6<br>\r\nMULTICAST_FRAMES_XMIT=7<br>\r\n"
                "BROADCAST_FRAMES_XMIT=8<br>\r\nDIRECTED_FRAMES_RCV=9<br>\r\n"
                "MULTICAST_FRAMES_RCV=10<br>\r\nBROADCAST_FRAMES_RCV=11<br>\r\n"
                "<br>\r\n"
                "RCV_CRC_ERROR=12<br>\r\nTRANSMIT_QUEUE_LENGTH=13<br>\r\n"
                "<br>\r\n"
                "->802.3<br>\r\n"
                "RCV_ERROR_ALIGNMENT=not supported<br>\r\n"
                "XMIT_ONE_COLLISION=not supported<br>\r\n"
                "XMIT_MORE_COLLISIONS=not supported<br>\r\n"
                "<br>\r\n"
                "XMIT_DEFERRED=not supported<br>\r\n"
                "XMIT_MAX_COLLISIONS=not supported<br>\r\n"
                "RCV_OVERRUN=not supported<br>\r\n"
                "XMIT_UNDERRUN=not supported<br>\r\n"
                "XMIT_HEARTBEAT_FAILURE=not supported<br>\r\n"
                "XMIT_TIMES_CRS_LOST=not supported<br>\r\n"
                "XMIT_LATE_COLLISIONS=not supported<br>\r\n"
                "</body></html>\r\n");
}

TEST(StatusPagesTest, StatsPageWithoutAnAdapterHasNoFigures) {
  FakeAdapterStatistics adapter;
  adapter.values[platform::OID_GEN_XMIT_OK] = 16;
  // With an empty device name the fake answers nothing, even for XMIT_OK, which is in the map.
  const std::string page = BuildAdapterStatsPage(adapter, "");
  EXPECT_NE(page.find("\r\n->DeviceID:<br><BR>\r\n"), std::string::npos);
  EXPECT_NE(page.find("\r\nXMIT_OK=not supported<br>\r\n"), std::string::npos);
  std::size_t unknown = 0;
  // The search resumes one character past each hit, so every occurrence is counted exactly once.
  for (std::size_t at = 0; (at = page.find("=not supported<br>\r\n", at)) != std::string::npos;
       ++at) {
    ++unknown;
  }
  // 13 general plus 10 802.3 counters, none of them answered.
  EXPECT_EQ(unknown, 23u);
  // A name from the system is text, not markup.
  EXPECT_NE(BuildAdapterStatsPage(adapter, "a<b").find("->DeviceID:a&lt;b<br><BR>"),
            std::string::npos);
}

TEST(StatusPagesTest, SpeedPageShowsEveryFigure) {
  // Boot and start times below are formatted for the test's fixed zone and locale.
  fakes::use_utc_and_c_locale();
  // Byte counts are shown in KB, truncated: (17*1048576 + 1023) / 1024 = 17408.999, shown as
  // 17408, and 90112 / 1024 = 88. The 999 ms of the start time is also dropped, giving 17:00:30.
  SpeedFigures figures{
      .adapter_name = "hw0",
      .link_speed = 100'000'000,
      .system_boot_time = std::chrono::sys_days(std::chrono::year(2026) / 12 / 1) + 6h + 5min,
      .service_start_time =
          std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + 17h + 30s + 999ms,
      .working_set_bytes = 17 * 1024 * 1024 + 1023,
      .paged_pool_bytes = 88 * 1024,
      .arp_event_count = 5'000'000'000,
      .new_host_count = 12,
      .captures = {{"hw0", 120'000, 17, 3}, {"hw1", 0, 0, 0}},
      .refused_events = 2000,
  };
  // Times are shown as MM/DD/YY HH:MM:SS. The ARP count of 5,000,000,000 is past 32 bits and still
  // printed whole.
  EXPECT_EQ(BuildSpeedPage(figures),
            "<html><body><head><script type=\"text/javascript\" src=\"bar.js\"></script><link "
            "rel=\"stylesheet\" type=\"text/css\" href=\"style.css\"/><META "
            "HTTP-EQUIV=\"refresh\" CONTENT=\"5\"></head>"
            "DeviceID:hw0<BR><BR>"
            "Interface Speed (MBits): 100<BR>"
            "<BR>"
            "Last Server Boot Time:12/01/26 06:05:00<br>"
            "Last Hostwarden Boot Time:12/16/26 17:00:30<br>"
            "<BR>"
            "WorksetSize (KB):17408<br>"
            "PagedPool (KB):88<br>"
            "<BR>"
            "Last 24 hours ARP Frame Count:5000000000<BR>"
            "Last 24 hours New Host Count:12<BR>"
            "<BR>"
            "Capture hw0: received 120000, dropped 17, dropped by the interface 3<BR>"
            "Capture hw1: received 0, dropped 0, dropped by the interface 0<BR>"
            "Events refused (queue full): 2000<BR>"
            "</body></html>");

  // Link speeds in whole Mbit/s, truncated; 64 bits hold the fast ones.
  struct Case {
    std::uint64_t bits_per_second;
    const char* shown;
  } cases[] = {
      {0, "Interface Speed (MBits): 0<BR>"},
      {999'999, "Interface Speed (MBits): 0<BR>"},
      {10'000'000'000, "Interface Speed (MBits): 10000<BR>"},
      {25'000'000'000, "Interface Speed (MBits): 25000<BR>"},
      {100'000'000'000, "Interface Speed (MBits): 100000<BR>"},
  };
  // 999,999 bit/s shows as 0, not 1, so the speed is truncated rather than rounded. The last three
  // cases exceed 32 bits.
  for (const Case& c : cases) {
    figures.link_speed = c.bits_per_second;
    // Only the speed line changes between cases, so a substring match is enough.
    EXPECT_NE(BuildSpeedPage(figures).find(c.shown), std::string::npos) << c.shown;
  }
}

TEST(StatusPagesTest, ConflictsPageListsEachAddressWithRowDataTheTablePageReads) {
  fakes::use_utc_and_c_locale();
  const auto at = std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + 8h + 2min;
  // The conflicts page refreshes every 30 seconds and opens with a Home link.
  const std::string head =
      "<html><head><META HTTP-EQUIV=\"refresh\" CONTENT=\"30\"><link rel=\"stylesheet\" "
      "type=\"text/css\" href=\"style.css\"/></head><body><a href=\"/\">Home</a><br><br>";
  const std::string table =
      "<table id=\"conflicts\" class=\"hosts\"><thead><tr><th>IP</th><th>Change</th>"
      "<th>From MAC</th><th>To MAC</th><th>Last</th></tr></thead><tbody>";
  // The MAC "0A<B>" is escaped both in the data-new-mac attribute and in its table cell. The
  // data-* attributes repeat the row's IP and MACs for the table page to read.
  EXPECT_EQ(
      BuildConflictsPage({{"10.0.0.1", "flip-flop", "001122-334455", "0A<B>", at}}, true, 60min),
      head + "Address conflicts of the last 60 minutes: 1<br><br>" + table +
          "<tr data-ip=\"10.0.0.1\" data-old-mac=\"001122-334455\" "
          "data-new-mac=\"0A&lt;B&gt;\"><td class=\"ip\">10.0.0.1</td><td>flip-flop</td>"
          "<td class=\"mac\">001122-334455</td><td class=\"mac\">0A&lt;B&gt;</td>"
          "<td>12/16/26 08:02:00</td></tr></tbody></table></body></html>");
  // When conflicts are not watched, a notice takes the place of the count, and an empty table is
  // still emitted.
  EXPECT_EQ(BuildConflictsPage({}, false, 60min),
            head + "Address conflicts are not watched (options/conflict=0).<br>" + table +
                "</tbody></table></body></html>");
  // Rows left out of a long list: counted, and said so.
  const std::string capped =
      BuildConflictsPage({{"10.0.0.1", "moved", "A", "B", at}}, true, 60min, 4);
  // The extra argument counts rows left out: one listed plus four omitted gives a total of 5.
  EXPECT_TRUE(capped.starts_with(head +
                                 "Address conflicts of the last 60 minutes: 5<br>"
                                 "The 1 latest are listed; 4 more not shown.<br><br>" +
                                 table + "<tr data-ip=\"10.0.0.1\""))
      << capped;
}

}  // namespace
}  // namespace hw::web
