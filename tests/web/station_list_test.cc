#include "web/station_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "web/file_server.h"
#include "web/station_page.h"

namespace hw::web {
namespace {

// Four stations whose orders all differ. Times in the C locale's form; the third is unreadable.
// Numeric address order (4, 2, 1, 3) differs from text order (1, 3, 2, 4).
std::vector<Station> fixture() {
  return {
      {"001122-334455", "10.0.0.10", "Acme Corp", "Printer", "12/17/26 02:37:35"},
      {"00aabb-ccddee", "10.0.0.9 (D)", "Zeta", "nas", "12/17/26 01:00:00"},
      {"0a0b0c-0d0e0f", "10.0.0.100", "acme labs", "", "not a time"},
      {"fedcba-987654", "9.255.0.1", "Router Co", "gateway", "12/16/26 23:59:59"},
  };
}

// "a=1&b=2" as parameters; values are taken as written.
std::vector<std::pair<std::string, std::string>> params(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const std::size_t eq = pair.find('=');
    out.emplace_back(std::string(pair.substr(0, eq)),
                     eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
    text = amp == std::string_view::npos ? "" : text.substr(amp + 1);
  }
  return out;
}

TEST(StationListTest, SelectsFiltersSortsAndPages) {
  const StationList list(fixture(), 1);
  struct Case {
    const char* query;
    std::vector<int> rows;  // 1-based positions in the fixture, in the order shown
    std::size_t matched;
    std::size_t page;
    std::size_t pages;
  };
  const Case cases[] = {
      {"", {1, 2, 3, 4}, 4, 1, 1},
      {"sort=mac", {1, 2, 3, 4}, 4, 1, 1},
      {"sort=-mac", {4, 3, 2, 1}, 4, 1, 1},
      {"sort=ip", {4, 2, 1, 3}, 4, 1, 1},
      {"sort=-ip", {3, 1, 2, 4}, 4, 1, 1},
      {"sort=name", {3, 4, 2, 1}, 4, 1, 1},
      {"sort=vendor", {1, 3, 4, 2}, 4, 1, 1},
      {"sort=-vendor", {2, 4, 3, 1}, 4, 1, 1},
      {"sort=seen", {3, 4, 2, 1}, 4, 1, 1},
      {"sort=-seen", {1, 2, 4, 3}, 4, 1, 1},
      // Every written form of a MAC, in any letter case.
      {"q=00:11:22", {1}, 1, 1, 1},
      {"q=33-44-55", {1}, 1, 1, 1},
      {"q=0011223344", {1}, 1, 1, 1},
      {"q=AABB-CC", {2}, 1, 1, 1},
      {"q=0d:0E", {3}, 1, 1, 1},
      {"q=acme", {1, 3}, 2, 1, 1},
      {"q=ACME&sort=-mac", {3, 1}, 2, 1, 1},
      {"q=10.0.0.1", {1, 3}, 2, 1, 1},
      {"q=gate", {4}, 1, 1, 1},
      {"q=nothing", {}, 0, 1, 1},
      // Pages, and their edges.
      {"per=2", {1, 2}, 4, 1, 2},
      {"per=2&page=2", {3, 4}, 4, 2, 2},
      {"per=3&page=2", {4}, 4, 2, 2},
      {"per=3&page=2&sort=-ip", {4}, 4, 2, 2},
      {"per=1&page=4", {4}, 4, 4, 4},
      {"per=2&page=3", {1, 2}, 4, 1, 2},
      {"q=acme&per=1&page=2", {3}, 2, 2, 2},
      // Bad parameters give the first page in table order.
      {"page=0", {1, 2, 3, 4}, 4, 1, 1},
      {"page=-1&per=2", {1, 2}, 4, 1, 2},
      {"page=x", {1, 2, 3, 4}, 4, 1, 1},
      {"per=0", {1, 2, 3, 4}, 4, 1, 1},
      {"per=abc", {1, 2, 3, 4}, 4, 1, 1},
      {"per=99999999999999999999999", {1, 2, 3, 4}, 4, 1, 1},
      {"sort=bogus", {1, 2, 3, 4}, 4, 1, 1},
      {"sort=IP", {1, 2, 3, 4}, 4, 1, 1},
      {"sort=--ip", {1, 2, 3, 4}, 4, 1, 1},
      // The first of a repeated name counts.
      {"sort=ip&sort=mac", {4, 2, 1, 3}, 4, 1, 1},
  };
  const std::vector<Station> stations = fixture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const StationList::Selection s = list.select(parse_station_query(params(c.query)));
    std::vector<std::string> macs;
    for (const Station* row : s.rows) macs.push_back(row->mac);
    std::vector<std::string> expected;
    for (const int row : c.rows) expected.push_back(stations[row - 1].mac);
    EXPECT_EQ(macs, expected);
    EXPECT_EQ(s.matched, c.matched);
    EXPECT_EQ(s.page, c.page);
    EXPECT_EQ(s.pages, c.pages);
  }
}

TEST(StationListTest, PerPageIsCapped) {
  EXPECT_EQ(parse_station_query(params("per=5000")).per, 1000u);
  EXPECT_EQ(parse_station_query(params("per=1000")).per, 1000u);
  EXPECT_EQ(parse_station_query(params("")).per, 200u);
}

TEST(StationListTest, PagesAnEmptyTable) {
  const StationList list({}, 0);
  const auto s = list.select(parse_station_query(params("sort=seen&page=3")));
  EXPECT_TRUE(s.rows.empty());
  EXPECT_EQ(s.matched, 0u);
  EXPECT_EQ(s.page, 1u);
  EXPECT_EQ(s.pages, 1u);
}

TEST(StationPageTest, PrefersHtmlByQuality) {
  struct Case {
    const char* accept;
    bool html;
  };
  const Case cases[] = {
      {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
       "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7",
       true},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true},
      {"TEXT/HTML", true},
      {"text/xml;q=0.2, text/html;q=0.3", true},
      {"*/*", false},
      {"", false},
      {"application/xml", false},
      {"text/html;q=0.5, text/xml", false},
      {"text/html, application/xml", false},
      {"text/html;q=0", false},
      {"text/html;q=abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(prefers_html(c.accept), c.html);
  }
}

TEST(StationPageTest, EscapesMarksAndBadges) {
  std::vector<Station> stations = fixture();
  stations[0].vendor = "<script>x</script>";
  stations[0].host_name = "a\"b&c";
  const StationList list(std::move(stations), 1);
  // 10.0.0.9 passed from another station to the second; the first is in no conflict.
  const std::vector<ConflictLine> conflicts = {
      {"10.0.0.9", "moved", "0a0b0c-0d0e0f", "00aabb-ccddee", {}}};
  const std::string page = BuildStationPage(list, parse_station_query(params("q=0\"<")), conflicts,
                                            "Hostwarden 1", "now");
  EXPECT_EQ(page.find("<script>x"), std::string::npos);
  EXPECT_EQ(page.find("value=\"0\"<"), std::string::npos);
  EXPECT_NE(page.find("value=\"0&quot;&lt;\""), std::string::npos);

  const std::string all =
      BuildStationPage(list, parse_station_query(params("")), conflicts, "H", "now");
  EXPECT_NE(all.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(all.find("a&quot;b&amp;c"), std::string::npos);
  EXPECT_NE(all.find("10.0.0.9 <span class=\"changed\" title=\"Address changed\">(D)</span>"),
            std::string::npos);
  EXPECT_NE(all.find("<a href=\"/conflicts\">1 address in conflict</a>"), std::string::npos);
  // One badge: the station at 10.0.0.100 shares no address with the conflict.
  const std::size_t badge = all.find("class=\"conflict\"");
  ASSERT_NE(badge, std::string::npos);
  EXPECT_EQ(all.find("class=\"conflict\"", badge + 1), std::string::npos);
  EXPECT_LT(all.rfind("00aabb-ccddee", badge), badge);
  EXPECT_NE(all.find("/delete?mac=001122-334455"), std::string::npos);
  // Each MAC links to its station's page.
  EXPECT_NE(all.find("<td class=\"mac\"><a href=\"/station?mac=001122-334455\">001122-334455</a>"),
            std::string::npos);
}

// The service marks a station randomized; the page puts a badge after its address alone.
TEST(StationPageTest, MarksRandomizedAddresses) {
  std::vector<Station> stations = fixture();
  stations[2].randomized = true;
  const StationList list(std::move(stations), 1);
  const std::string page = BuildStationPage(list, parse_station_query(params("")), {}, "H", "now");
  const std::string badge =
      "<span class=\"randomized\" title=\"Locally administered address, most likely randomized "
      "by the device\">randomized</span>";
  const std::size_t at = page.find(badge);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(page.find(badge, at + 1), std::string::npos);
  const std::string cell =
      "<td class=\"mac\"><a href=\"/station?mac=0a0b0c-0d0e0f\">0a0b0c-0d0e0f</a>";
  EXPECT_EQ(page.rfind(cell, at) + cell.size(), at);

  const auto json = nlohmann::json::parse(BuildStationsJson(list, parse_station_query({}), {}));
  std::vector<bool> marks;
  for (const auto& station : json["stations"]) marks.push_back(station["randomized"]);
  EXPECT_EQ(marks, (std::vector<bool>{false, false, true, false}));
}

// What a station said of itself shows on the page (escaped: it came from the wire), is found by
// a search, and is in the JSON only when said: a station learned from ARP alone has none of it.
TEST(StationPageTest, FactsBeyondArpAreShownSearchedAndListedOnlyWhenSet) {
  std::vector<Station> stations = fixture();
  Station& laptop = stations[2];
  laptop.dhcp_name = "<b>laptop</b>";
  laptop.host_name = laptop.dhcp_name;  // reverse DNS had none
  laptop.vendor_class = "MSFT 5.0";
  laptop.ipv6 = {{"2001:db8::42", "12/17/26 02:37:35"}, {"fe80::1", "not a time"}};
  laptop.vlan = 10;
  laptop.router = true;
  const StationList list(std::move(stations), 1);

  const std::string page = BuildStationPage(list, parse_station_query(params("")), {}, "H", "now");
  EXPECT_EQ(page.find("<b>laptop"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"host\">&lt;b&gt;laptop&lt;/b&gt;<br><span class=\"dhcp\" "
                      "title=\"DHCP vendor class\">MSFT 5.0</span></td>"),
            std::string::npos);
  EXPECT_NE(page.find("<br><span class=\"ipv6\" title=\"2001:db8::42 (12/17/26 02:37:35)\n"
                      "fe80::1 (not a time)\">2001:db8::42 +1</span>"),
            std::string::npos);
  EXPECT_NE(page.find(">router</span><span class=\"fact\">VLAN 10</span></td>"), std::string::npos);

  for (const char* q : {"q=2001:db8::42", "q=LAPTOP"}) {
    const auto found =
        nlohmann::json::parse(BuildStationsJson(list, parse_station_query(params(q)), {}));
    ASSERT_EQ(found["stations"].size(), 1u) << q;
    EXPECT_EQ(found["stations"][0]["mac"], "0a0b0c-0d0e0f");
  }

  const auto json = nlohmann::json::parse(BuildStationsJson(list, parse_station_query({}), {}));
  const auto& said = json["stations"][2];
  EXPECT_EQ(said["dhcp_name"], "<b>laptop</b>");
  EXPECT_EQ(said["vendor_class"], "MSFT 5.0");
  EXPECT_EQ(said["ipv6"][0]["address"], "2001:db8::42");
  EXPECT_TRUE(said["ipv6"][0]["last_seen"].is_string());
  EXPECT_TRUE(said["ipv6"][1]["last_seen"].is_null());
  EXPECT_EQ(said["vlan"], 10);
  EXPECT_EQ(said["router"], true);
  for (const char* key : {"dhcp_name", "vendor_class", "ipv6", "vlan", "router"}) {
    EXPECT_FALSE(json["stations"][0].contains(key)) << key;
  }
}

TEST(StationPageTest, JsonCarriesTheFields) {
  const StationList list(fixture(), 1);
  const std::vector<ConflictLine> conflicts = {
      {"10.0.0.9", "moved", "0a0b0c-0d0e0f", "00aabb-ccddee", {}}};
  const auto json = nlohmann::json::parse(
      BuildStationsJson(list, parse_station_query(params("sort=ip&per=2")), conflicts));
  EXPECT_EQ(json["total"], 4);
  EXPECT_EQ(json["matched"], 4);
  EXPECT_EQ(json["page"], 1);
  EXPECT_EQ(json["per"], 2);
  ASSERT_EQ(json["stations"].size(), 2u);
  const auto& second = json["stations"][1];
  EXPECT_EQ(second["mac"], "00aabb-ccddee");
  EXPECT_EQ(second["ip"], "10.0.0.9");
  EXPECT_EQ(second["changed"], true);
  EXPECT_EQ(second["name"], "nas");
  EXPECT_EQ(second["vendor"], "Zeta");
  EXPECT_EQ(second["conflict"], true);
  EXPECT_TRUE(second["last_seen"].is_string());
  EXPECT_EQ(json["stations"][0]["changed"], false);
  EXPECT_EQ(json["stations"][0]["conflict"], false);

  const auto unreadable = nlohmann::json::parse(
      BuildStationsJson(list, parse_station_query(params("q=0a0b0c")), conflicts));
  EXPECT_TRUE(unreadable["stations"][0]["last_seen"].is_null());
}

// A source whose table, conflicts and clock the test moves by hand.
class FakeSource final : public StationSource {
 public:
  std::shared_ptr<const StationList> Stations() override { return list; }
  std::vector<ConflictLine> Conflicts() override { return conflicts; }
  std::string Heading() const override { return "Hostwarden 1"; }
  std::string NowText() const override { return now; }
  SpeedFigures Speed() override { throw std::runtime_error("no figures"); }

  std::shared_ptr<const StationList> list = std::make_shared<const StationList>(fixture(), 1);
  std::vector<ConflictLine> conflicts;
  std::string now = "12/17/26 02:40:00";
};

WebResponse ask(StationPages& pages, std::string_view target, std::string method = "GET") {
  WebRequest request;
  request.method = std::move(method);
  const std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.params = params(target.substr(question + 1));
  request.accept = "text/html,application/xml;q=0.9";
  WebResponse response;
  EXPECT_TRUE(pages.Handle(request, response)) << target;
  return response;
}

// A body is made once and handed to every request for the same thing, until the table, the
// conflicts or (for the page, which shows it) the second of the clock moves on.
TEST(StationPagesTest, KeepsABodyUntilWhatItShowsChanges) {
  FakeSource source;
  StationPages pages(source);
  const auto first = ask(pages, "/?sort=ip").shared_body;
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->find("<tbody>"), std::string::npos);
  EXPECT_EQ(ask(pages, "/?sort=ip").shared_body, first);
  // A bad value reads as the default: the same page.
  EXPECT_EQ(ask(pages, "/?sort=ip&page=x").shared_body, first);
  EXPECT_NE(ask(pages, "/?sort=-ip").shared_body, first);
  const auto json = ask(pages, "/api/stations?per=2").shared_body;
  EXPECT_EQ(nlohmann::json::parse(*json)["stations"].size(), 2u);

  source.now = "12/17/26 02:40:01";
  const auto next_second = ask(pages, "/?sort=ip").shared_body;
  EXPECT_NE(next_second, first);
  EXPECT_NE(next_second->find("02:40:01"), std::string::npos);
  EXPECT_EQ(ask(pages, "/api/stations?per=2").shared_body, json);

  source.conflicts = {{"10.0.0.9", "moved", "0a0b0c-0d0e0f", "00aabb-ccddee", {}}};
  const auto with_conflict = ask(pages, "/?sort=ip").shared_body;
  EXPECT_NE(with_conflict->find("in conflict"), std::string::npos);
  EXPECT_NE(ask(pages, "/api/stations?per=2").shared_body, json);

  auto fewer = fixture();
  fewer.pop_back();
  source.list = std::make_shared<const StationList>(std::move(fewer), 2);
  const auto after_delete = ask(pages, "/?sort=ip").shared_body;
  EXPECT_NE(after_delete->find("3 stations"), std::string::npos);
  EXPECT_EQ(after_delete->find("fedcba-987654"), std::string::npos);
}

// HEAD "/" announces the page a GET would get, not the file; other clients get no page.
TEST(StationPagesTest, AnswersHeadWithThePagesLengthAndLeavesTheRest) {
  FakeSource source;
  StationPages pages(source);
  const auto get = ask(pages, "/");
  const auto head = ask(pages, "/", "HEAD");
  EXPECT_TRUE(head.head_only);
  EXPECT_EQ(head.file_bytes, get.shared_body->size());
  EXPECT_EQ(head.content_type, "text/html; charset=UTF-8");

  WebRequest script;
  script.method = "GET";
  script.path = "/";
  script.accept = "*/*";
  WebResponse response;
  EXPECT_FALSE(pages.Handle(script, response));
  EXPECT_FALSE(response.answered);
  script.path = "/api/status";
  EXPECT_THROW(pages.Handle(script, response), std::runtime_error);
}

}  // namespace
}  // namespace hw::web
