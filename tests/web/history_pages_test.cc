/*
 * Tests the history pages: first the parsers for times, MACs, addresses and query strings, the CSV
 * quoting and the hour strip, then HistoryPages called directly, then the pages behind a real
 * THttpd. The direct tests share one fixture. It holds a FakeHistorySource seeded with holdings,
 * names, events and day counts, a one-station table and a clock fixed at kNow, and it sends each
 * request through ask(). Tests that need another store swap it in with set_history before asking.
 * Exports come back as a stream callback, which drain() or the server calls until it returns
 * false; the store is read only during those calls.
 */
#include "web/history_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_history_source.h"
#include "tests/fakes/temp_dir.h"
#include "tests/web/http_client.h"
#include "web/file_server.h"
#include "web/http_server.h"
#include "web/station_page.h"

namespace hw::web {
namespace {

using Json = nlohmann::json;

// 2026-12-01T00:00:00Z and 14:00 of that day, worked out apart from the code.
constexpr std::int64_t kDecember1 = 1796083200;
constexpr std::int64_t kDecember1At14 = 1796133600;
// The clock of the pages: 2026-12-17T23:36:00Z.
constexpr std::int64_t kNow = 1797550560;
constexpr std::int64_t kDay = 86400;

// Splits on '&', then on the first '=' of each item, with no percent-decoding. An item without '='
// gets an empty value, so "a=1&b" gives (a,1),(b,""). A trailing '&' leaves an empty rest, which
// ends the loop without adding an entry.
QueryParams params(std::string_view query) {
  QueryParams out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::size_t eq = item.find('=');
    out.emplace_back(std::string(item.substr(0, eq)),
                     eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1)));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return out;
}

// Accepted forms: a trailing Z and the seconds are optional, 't'/'z' may be lowercase, a space may
// stand for T, a bare date means midnight UTC, and plain digits are epoch seconds. Offsets, hour
// 24, minute 60, hour-only times, signs, exponents and digits too large to fit are all rejected.
TEST(HistoryParseTest, ReadsTimesInTheirWrittenForms) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"2026-12-01T14:00:00Z", kDecember1At14},
      {"2026-12-01T14:00Z", kDecember1At14},
      {"2026-12-01T14:00", kDecember1At14},  // a browser's date-and-time field
      {"2026-12-01t14:00:00z", kDecember1At14},
      {"2026-12-01 14:00:07", kDecember1At14 + 7},
      {"2026-12-01", kDecember1},
      {"1796133600", kDecember1At14},
      {"0", 0},
      {"", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-02-29", std::nullopt},  // not a leap year
      {"2026-12-01T24:00Z", std::nullopt},
      {"2026-12-01T14:60Z", std::nullopt},
      {"2026-12-01T14Z", std::nullopt},
      {"2026-12-01T14:00:00+01:00", std::nullopt},
      {"2026-12-01T14:00:00ZZ", std::nullopt},
      {"14:00", std::nullopt},
      {"-5", std::nullopt},
      {"1e9", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : cases) {
    // Labels any failure with the input, since one test walks the whole table.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_history_time(c.text), c.seconds);
  }
}

// A MAC comes out as six uppercase hex digits, a dash, six more. Input may use colons, dashes,
// dots or none, but one kind throughout: mixed separators, a colon in the middle and spaces fail.
// IPv6 comes out lowercase and compressed.
TEST(HistoryParseTest, ReadsMacsAndAddressesInTheTablesForm) {
  struct Case {
    const char* text;
    std::optional<std::string> mac;
  };
  const Case macs[] = {
      {"00A0C9-14C829", "00A0C9-14C829"},     {"00a0c9-14c829", "00A0C9-14C829"},
      {"00:a0:c9:14:c8:29", "00A0C9-14C829"}, {"00:A0:C9:14:C8:29", "00A0C9-14C829"},
      {"00A0C914C829", "00A0C9-14C829"},      {"00-A0-C9-14-C8-29", "00A0C9-14C829"},
      {"00a0.c914.c829", "00A0C9-14C829"},    {"00:a0-c9:14:c8:29", std::nullopt},
      {"00A0C9-14C82", std::nullopt},         {"00:a0:c9:14:c8:2g", std::nullopt},
      {"00A0C9:14C829", std::nullopt},        {"", std::nullopt},
      {"00A0C9 14C829", std::nullopt},
  };
  for (const Case& c : macs) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_station_mac(c.text), c.mac);
  }
  // These rows reuse the mac member of Case for the expected canonical address.
  const Case ips[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"10.0.0.256", std::nullopt},
      {"10.0.0", std::nullopt},
      {"10.0.0.1 ", std::nullopt},
      {"host", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : ips) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_station_ip(c.text), c.mac);
  }
}

// Rows use aggregate initialization, so a short row leaves the later members at their defaults.
// For example, page=3&per=50 expects offset (3-1)*50 = 100 and limit 50. Any error row checks only
// that its text occurs in the reason.
TEST(HistoryParseTest, ReadsTheRequestOrSaysWhatIsWrong) {
  struct Case {
    const char* query;
    const char* error;  // a part of the reason; "" when the request is good
    std::string mac = {};
    std::string ip = {};
    std::optional<std::int64_t> at = {};
    std::size_t offset = 0;
    std::size_t limit = StationQuery::kDefaultPerPage;
    ExportFormat format = ExportFormat::kJson;
  };
  const Case cases[] = {
      {"ip=10.0.0.1&at=2026-12-01T14:00Z", "", "", "10.0.0.1", kDecember1At14},
      {"ip=10.0.0.1&at=1796133600", "", "", "10.0.0.1", kDecember1At14},
      {"mac=00:a0:c9:14:c8:29", "", "00A0C9-14C829"},
      {"mac=00A0C9-14C829&ip=10.0.0.1&at=", "", "00A0C9-14C829", "10.0.0.1"},
      {"ip=10.0.0.1&page=3&per=50", "", "", "10.0.0.1", {}, 100, 50},
      // page and per as on /api/stations: capped, or the default for what cannot be read.
      {"ip=10.0.0.1&per=5000", "", "", "10.0.0.1", {}, 0, StationQuery::kMaxPerPage},
      {"ip=10.0.0.1&page=x&per=0", "", "", "10.0.0.1"},
      {"ip=10.0.0.1&format=csv", "", "", "10.0.0.1", {}, 0, 200, ExportFormat::kCsv},
      {"ip=10.0.0.1&format=ndjson", "", "", "10.0.0.1", {}, 0, 200, ExportFormat::kNdjson},
      {"", "give ip or mac"},
      {"at=2026-12-01", "give ip or mac"},
      {"ip=10.0.0.300", "ip is not"},
      {"mac=00A0C914C8", "mac is not"},
      {"ip=10.0.0.1&at=yesterday", "at is not a time"},
      {"ip=10.0.0.1&since=2026-12-02&until=2026-12-01", "until is before since"},
      {"ip=10.0.0.1&until=soon", "until is not a time"},
      {"ip=10.0.0.1&format=xml", "format is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const HoldingsRequest r = parse_holdings_request(params(c.query));
    // An empty expected error marks a row whose request must be accepted.
    if (*c.error != '\0') {
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
      continue;
    }
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.filter.mac, c.mac);
    EXPECT_EQ(r.filter.ip, c.ip);
    EXPECT_EQ(r.filter.at, c.at);
    EXPECT_EQ(r.filter.offset, c.offset);
    EXPECT_EQ(r.filter.limit, c.limit);
    EXPECT_EQ(r.format, c.format);
  }

  // The events filter normalizes its mac the same way and reads a bare date as midnight.
  const EventsRequest events =
      parse_events_request(params("kind=conflict&since=2026-12-01&mac=00a0c9-14c829"));
  EXPECT_EQ(events.error, "");
  EXPECT_EQ(events.filter.kind, "conflict");
  EXPECT_EQ(events.filter.mac, "00A0C9-14C829");
  EXPECT_EQ(events.filter.since, kDecember1);
  // No parameters is a valid request, unlike history, which needs an ip or mac.
  EXPECT_EQ(parse_events_request({}).error, "");  // every event
  EXPECT_NE(parse_events_request(params("ip=x")).error, "");
}

// A field is quoted only when it holds a comma, a quote, CR or LF. Quotes inside it are doubled,
// and line breaks are kept inside the quotes.
TEST(HistoryParseTest, QuotesCsvFieldsOnlyWhereNeeded) {
  EXPECT_EQ(csv_field("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(csv_field(""), "");
  EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
  EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csv_field("two\r\nlines"), "\"two\r\nlines\"");
  EXPECT_EQ(csv_field("line\n"), "\"line\n\"");
}

// Indices count hours from first_day. 14:30–16:10 marks 14, 15 and 16. A holding from the strip's
// last second marks only 29*24+23 = 719, so the strip has 720 hours. One ending a second before
// the start marks nothing, and so does one starting exactly at day 30, so the end is exclusive.
TEST(HistoryParseTest, MarksTheHoursAHoldingCovers) {
  const std::int64_t first_day = kDecember1;
  const auto holding = [](std::int64_t from, std::int64_t to) {
    return HistoryHolding{.first_seen = from, .last_seen = to};
  };
  // 14:30 to 16:10 of the first day; the last second of the last day; one that ended before
  // the strip and one that starts after it.
  const HourStrip seen =
      hours_seen({holding(first_day + 14 * 3600 + 1800, first_day + 16 * 3600 + 600),
                  holding(first_day + 30 * kDay - 1, first_day + 31 * kDay),
                  holding(0, first_day - 1), holding(first_day + 30 * kDay, first_day + 40 * kDay)},
                 first_day);
  std::vector<std::size_t> on;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i]) on.push_back(i);
  }
  EXPECT_EQ(on, (std::vector<std::size_t>{14, 15, 16, 29 * 24 + 23}));
}

// A station source with one station in its table.
class OneStation final : public StationSource {
 public:
  std::shared_ptr<const StationList> Stations() override { return list; }
  std::vector<ConflictLine> Conflicts() override { return {}; }
  std::string Heading() const override { return "Hostwarden <1>"; }
  std::string NowText() const override { return "12/17/26 23:36:00"; }
  SpeedFigures Speed() override { throw std::runtime_error("no figures"); }

  std::shared_ptr<const StationList> list =
      std::make_shared<const StationList>(std::vector<Station>{{.mac = "00A0C9-14C829",
                                                                .ip = "10.0.0.7",
                                                                .vendor = "<i>Intel</i>",
                                                                .host_name = "printer",
                                                                .last_seen = "12/17/26 23:30:00",
                                                                .vlan = 12}},
                                          1);
};

class HistoryPagesTest : public ::testing::Test {
 protected:
  HistoryPagesTest() {
    history->holdings = {
        {.id = 1,
         .mac = "00A0C9-14C829",
         .ip = "10.0.0.5",
         .first_seen = kDecember1,
         .last_seen = kDecember1At14},
        {.id = 2,
         .mac = "00A0C9-14C829",
         .ip = "10.0.0.7",
         .vlan = 12,
         .first_seen = kDecember1At14 + 60,
         .last_seen = kNow - 30,
         .open = true},
        {.id = 3,
         .mac = "001122-334455",
         .ip = "10.0.0.5",
         .first_seen = kDecember1At14 + 120,
         .last_seen = kDecember1At14 + 7200},
    };
    history->names_mac = "00A0C9-14C829";
    history->names = {{"dhcp", "printer", kDecember1, kNow - 30}};
    history->events = {
        {1, kDecember1At14 + 60, "changed", "00A0C9-14C829", "10.0.0.7", "changed, to 10.0.0.7"},
        {2, kDecember1At14 + 120, "new", "001122-334455", "10.0.0.5", "new station"},
    };
    // kNow - kNow % kDay is midnight of Dec 17, and one kDay earlier is Dec 16. The chart test
    // expects titles "2026-12-16: 3 seen" and "2026-12-17: 0 new" from these rows.
    history->days = {{kNow - kNow % kDay - kDay, 3, 1}, {kNow - kNow % kDay, 2, 0}};
  }

  // Splits the target at '?' and fails the test unless the pages both claim the path and mark the
  // response answered.
  WebResponse ask(std::string_view target, std::string method = "GET") {
    WebRequest request;
    request.method = std::move(method);
    const std::size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.params = params(target.substr(question + 1));
    WebResponse response;
    EXPECT_TRUE(pages.Handle(request, response)) << target;
    EXPECT_TRUE(response.answered);
    return response;
  }

  // The whole body of an export, read as the server would.
  static std::string drain(const WebResponse& response) {
    std::string all;
    std::string chunk;
    while (true) {
      chunk.clear();
      if (!response.stream(chunk)) return all;
      all += chunk;
    }
  }

  // Held by shared_ptr so a test can keep it, edit it, and pass it to set_history.
  std::shared_ptr<fakes::FakeHistorySource> history = std::make_shared<fakes::FakeHistorySource>();
  OneStation stations;
  fakes::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  // Declared last because members are built in declaration order, and the pages are built from
  // stations, clock and history.
  HistoryPages pages{stations, clock, history};
};

TEST_F(HistoryPagesTest, AnswersAnAddressAtATimeAndAStationWithItsNames) {
  // Holding 1 ended exactly at 14:00 and still matches, so last_seen counts as inside. Holding 3
  // starts at 14:02 and is left out. Holding 1 has no vlan, and the expected object has no vlan
  // key.
  const WebResponse at = ask("/api/history?ip=10.0.0.5&at=2026-12-01T14:00Z");
  EXPECT_EQ(at.status, 200u);
  EXPECT_EQ(at.content_type, "application/json");
  EXPECT_EQ(Json::parse(at.body), Json::parse(R"({"page": 1, "per": 200, "holdings": [
              {"mac": "00A0C9-14C829", "ip": "10.0.0.5", "first_seen": "2026-12-01T00:00:00Z",
               "last_seen": "2026-12-01T14:00:00Z", "open": false}]})"));

  // Without at, every holding of the address is returned, the latest start first.
  const Json all = Json::parse(ask("/api/history?ip=10.0.0.5").body);
  ASSERT_EQ(all["holdings"].size(), 2u);
  EXPECT_EQ(all["holdings"][0]["mac"], "001122-334455");  // newest first

  // A mac query answers with the station itself: its first sighting, its names and its holdings.
  const Json station = Json::parse(ask("/api/history?mac=00:a0:c9:14:c8:29").body);
  EXPECT_EQ(station["mac"], "00A0C9-14C829");
  EXPECT_EQ(station["first_seen"], "2026-12-01T00:00:00Z");
  EXPECT_EQ(station["names"], Json::parse(R"([{"source": "dhcp", "name": "printer",
              "first_seen": "2026-12-01T00:00:00Z", "last_seen": "2026-12-17T23:35:30Z"}])"));
  ASSERT_EQ(station["holdings"].size(), 2u);
  EXPECT_EQ(station["holdings"][0], Json::parse(R"({"mac": "00A0C9-14C829", "ip": "10.0.0.7",
              "vlan": 12, "first_seen": "2026-12-01T14:01:00Z",
              "last_seen": "2026-12-17T23:35:30Z", "open": true})"));
  // The key order is part of the shape a script may print.
  EXPECT_NE(ask("/api/history?mac=00A0C9-14C829")
                .body.find(R"({"mac":"00A0C9-14C829","ip":"10.0.0.7","vlan":12,"first_seen")"),
            std::string::npos);

  // per=1&page=2 skips the newest holding and returns the older one.
  const Json paged = Json::parse(ask("/api/history?ip=10.0.0.5&per=1&page=2").body);
  ASSERT_EQ(paged["holdings"].size(), 1u);
  EXPECT_EQ(paged["holdings"][0]["mac"], "00A0C9-14C829");
  // Holding 1 ended at 14:00, before since, so only holding 3 (14:02–16:02) overlaps the span.
  const Json span =
      Json::parse(ask("/api/history?ip=10.0.0.5&since=2026-12-01T15:00Z&until=2026-12-02").body);
  ASSERT_EQ(span["holdings"].size(), 1u);
  EXPECT_EQ(span["holdings"][0]["mac"], "001122-334455");
}

// Covers each way a request can fail: no key, a bad time, a bad MAC, a bad events time and an
// unknown format.
TEST_F(HistoryPagesTest, RefusesABadParameterWithItsReason) {
  for (const char* target :
       {"/api/history", "/api/history?ip=10.0.0.1&at=noon", "/api/history?mac=nope",
        "/api/events?since=later", "/api/history?ip=10.0.0.1&format=xml"}) {
    SCOPED_TRACE(target);
    const WebResponse response = ask(target);
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.content_type, "text/plain; charset=UTF-8");
    EXPECT_FALSE(response.body.empty());
  }
}

// The 14:02 "new" event comes before the 14:01 "changed" one.
TEST_F(HistoryPagesTest, ListsEventsNewestFirstByKind) {
  const Json all = Json::parse(ask("/api/events").body);
  ASSERT_EQ(all["events"].size(), 2u);
  EXPECT_EQ(all["events"][0], Json::parse(R"({"time": "2026-12-01T14:02:00Z", "kind": "new",
              "mac": "001122-334455", "ip": "10.0.0.5", "text": "new station"})"));
  const Json changed = Json::parse(ask("/api/events?kind=changed").body);
  ASSERT_EQ(changed["events"].size(), 1u);
  EXPECT_EQ(changed["events"][0]["kind"], "changed");
}

// The added event has an empty mac, quotes, a comma and CRLF. It is newest, so it is the first CSV
// row, its empty mac becomes an empty field, and every row ends in CRLF.
TEST_F(HistoryPagesTest, ExportsCsvAndNdjson) {
  history->events.push_back({3, kNow, "conflict", "", "10.0.0.5", "say \"hi\", then\r\nbye"});
  const WebResponse csv = ask("/api/events?format=csv");
  EXPECT_EQ(csv.content_type, "text/csv; charset=UTF-8");
  ASSERT_TRUE(csv.stream);
  EXPECT_EQ(drain(csv),
            "time,kind,mac,ip,text\r\n"
            "2026-12-17T23:36:00Z,conflict,,10.0.0.5,\"say \"\"hi\"\", then\r\nbye\"\r\n"
            "2026-12-01T14:02:00Z,new,001122-334455,10.0.0.5,new station\r\n"
            "2026-12-01T14:01:00Z,changed,00A0C9-14C829,10.0.0.7,\"changed, to 10.0.0.7\"\r\n");

  // A missing vlan becomes an empty field, and open is written as true or false.
  EXPECT_EQ(drain(ask("/api/history?mac=00A0C9-14C829&format=csv")),
            "mac,ip,vlan,first_seen,last_seen,open\r\n"
            "00A0C9-14C829,10.0.0.7,12,2026-12-01T14:01:00Z,2026-12-17T23:35:30Z,true\r\n"
            "00A0C9-14C829,10.0.0.5,,2026-12-01T00:00:00Z,2026-12-01T14:00:00Z,false\r\n");

  const WebResponse ndjson = ask("/api/history?ip=10.0.0.5&format=ndjson");
  EXPECT_EQ(ndjson.content_type, "application/x-ndjson");
  const std::string body = drain(ndjson);
  std::vector<Json> lines;
  // The assertion inside the loop fails the test if the last line lacks its '\n'.
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = body.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the last line ends too";
    lines.push_back(Json::parse(body.substr(at, end - at)));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u);
  // Each NDJSON line must equal the matching JSON holding, in the same order.
  EXPECT_EQ(lines[1], Json::parse(ask("/api/history?ip=10.0.0.5").body)["holdings"][1]);
}

// An export reads the store a page at a time, each page older than the last by id, never by
// offset, and ends after the first short page.
TEST_F(HistoryPagesTest, ExportReadsTheStoreAPageAtATime) {
  // 2*kExportPageRows + 5 rows means two full pages and a short page of five, so exactly three
  // reads.
  auto many = std::make_shared<fakes::FakeHistorySource>();
  many->generated = 2 * HistoryPages::kExportPageRows + 5;
  pages.set_history(many);
  const WebResponse csv =
      ask(std::string("/api/history?mac=") + std::string(fakes::FakeHistorySource::kGeneratedMac) +
          "&format=csv&page=2&per=3");
  // The response is built without touching the store; the first read happens in the first stream
  // call.
  EXPECT_TRUE(many->holding_queries().empty()) << "nothing read before the client asks";
  std::string chunk;
  ASSERT_TRUE(csv.stream(chunk));
  EXPECT_EQ(many->holding_queries().size(), 1u);
  std::size_t lines = static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
  while (true) {
    chunk.clear();
    if (!csv.stream(chunk)) break;
    lines += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
  }
  // Every row (page and per are for JSON), and the header.
  EXPECT_EQ(lines, many->generated + 1);
  const auto queries = many->holding_queries();
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_FALSE(queries[0].before_id);
  // The expected ids assume generated ids count down from generated, so each page starts below the
  // last id of the page before it.
  EXPECT_EQ(queries[1].before_id, static_cast<std::int64_t>(many->generated - 999));
  EXPECT_EQ(queries[2].before_id, static_cast<std::int64_t>(many->generated - 1999));
  for (const HoldingFilter& q : queries) {
    EXPECT_EQ(q.offset, 0u);
    EXPECT_EQ(q.limit, HistoryPages::kExportPageRows);
  }
}

// A null source and a source that is present but unavailable must behave the same. available is
// cleared before both passes.
TEST_F(HistoryPagesTest, SaysHistoryIsOffWithoutAStore) {
  for (const bool present : {false, true}) {
    SCOPED_TRACE(present);
    history->available = false;
    pages.set_history(present ? history : nullptr);
    for (const char* api : {"/api/history?ip=10.0.0.5", "/api/events?format=csv"}) {
      const WebResponse response = ask(api);
      EXPECT_EQ(response.status, 404u);
      EXPECT_EQ(response.body, "History is off.\n");
      EXPECT_FALSE(response.stream);
    }
    for (const char* page : {"/history", "/station?mac=00A0C9-14C829"}) {
      const WebResponse response = ask(page);
      EXPECT_EQ(response.status, 200u);
      EXPECT_NE(response.body.find("<p class=\"history-off\">History is off.</p>"),
                std::string::npos);
    }
    // The station's facts come from the table, history or not.
    EXPECT_NE(ask("/station?mac=00A0C9-14C829").body.find("&lt;i&gt;Intel&lt;/i&gt;"),
              std::string::npos);
  }
}

// The hostile text goes into an address, an event's kind, mac-less text and ip, and a name, so
// every table has to escape it.
TEST_F(HistoryPagesTest, PagesShowTablesAndChartsWithEveryTextEscaped) {
  const std::string hostile = "<script>alert(1)</script>\"&";
  history->holdings.push_back({.id = 4,
                               .mac = "00A0C9-14C829",
                               .ip = hostile,
                               .first_seen = kNow - 3 * 3600,
                               .last_seen = kNow - 3600});
  history->events.push_back({3, kNow, hostile, "00A0C9-14C829", hostile, hostile});
  history->names.push_back({hostile, hostile, kNow, kNow});

  const std::string escaped = "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&amp;";
  const WebResponse look_up = ask("/history?q=10.0.0.5&at=2026-12-01T14:00");
  const WebResponse station = ask("/station?mac=00a0c9-14c829");
  // An unparsable q gives a 400 page that echoes the input, escaped.
  const WebResponse bad = ask("/history?q=<b>x\"");
  for (const WebResponse* page : {&look_up, &station, &bad}) {
    EXPECT_EQ(page->content_type, "text/html; charset=UTF-8");
    EXPECT_EQ(page->body.find("<script"), std::string::npos);
    EXPECT_EQ(page->body.find("<b>"), std::string::npos);
    // The heading from OneStation contains "<1>" and must appear only escaped.
    EXPECT_EQ(page->body.find("<1>"), std::string::npos);  // the heading
  }
  EXPECT_EQ(bad.status, 400u);
  EXPECT_NE(bad.body.find("Not an IP address or a MAC: &lt;b&gt;x&quot;"), std::string::npos);

  // The look-up: the holding of 10.0.0.5 at 14:00, its MAC linking to its station; the chart;
  // the newest events, the hostile one first.
  const std::string& h = look_up.body;
  EXPECT_NE(h.find("value=\"10.0.0.5\""), std::string::npos);
  const std::size_t table = h.find("<table id=\"holdings\"");
  ASSERT_NE(table, std::string::npos);
  const std::string holdings = h.substr(table, h.find("</table>", table) - table);
  EXPECT_NE(holdings.find("<td class=\"mac\"><a href=\"/station?mac=00A0C9-14C829\">"
                          "00A0C9-14C829</a></td><td class=\"ip\">10.0.0.5</td>"),
            std::string::npos);
  // The look-up at 14:00 shows only the holding that covers that moment, so the other station's
  // MAC must be absent.
  EXPECT_EQ(holdings.find("001122-334455"), std::string::npos);
  EXPECT_NE(h.find("<svg id=\"days-chart\""), std::string::npos);
  EXPECT_NE(h.find("<title>2026-12-16: 3 seen</title>"), std::string::npos);
  EXPECT_NE(h.find("<title>2026-12-17: 0 new</title>"), std::string::npos);
  EXPECT_NE(h.find("<td>" + escaped + "</td>"), std::string::npos);
  // The hostile event is at kNow and must come before the older "new station" event.
  EXPECT_LT(h.find(escaped), h.find("<td>new station</td>"));

  // The station: its facts, holdings, names, events and strip.
  const std::string& s = station.body;
  EXPECT_NE(s.find("<th>VLAN</th><td>12</td>"), std::string::npos);
  EXPECT_NE(s.find("First seen 2026-12-01T00:00:00Z"), std::string::npos);
  EXPECT_NE(s.find("<td class=\"ip\">" + escaped + "</td>"), std::string::npos);
  EXPECT_NE(s.find("<td class=\"host\">" + escaped + "</td>"), std::string::npos);
  EXPECT_NE(s.find("<svg id=\"hours-strip\""), std::string::npos);
  // Every hour from December 1 (the holding before 14:00, the open one since) to now, the 17th
  // of the strip's 30 days.
  const auto cells = [&s](std::string_view cls) {
    std::size_t n = 0;
    for (std::size_t at = s.find(cls); at != std::string::npos; at = s.find(cls, at + 1)) ++n;
    return n;
  };
  // Dec 1 through 17 are covered by holding 1, then holding 2 up to 23:35:30. That is 17 days, 408
  // cells on. The 13 days after now are off, 312 cells, which completes the 720-hour strip.
  EXPECT_EQ(cells("<rect class=\"on\""), 17u * 24u);
  EXPECT_EQ(cells("<rect class=\"off\""), 13u * 24u);
  EXPECT_EQ(ask("/station?mac=nope").status, 400u);
}

// HEAD must report the GET body's length through file_bytes. A HEAD on an export still carries the
// stream.
TEST_F(HistoryPagesTest, AnswersHeadAndLeavesOtherPaths) {
  const WebResponse get = ask("/history");
  const WebResponse head = ask("/history", "HEAD");
  EXPECT_TRUE(head.head_only);
  EXPECT_EQ(head.file_bytes, get.body.size());
  const WebResponse export_head = ask("/api/history?ip=10.0.0.5&format=csv", "HEAD");
  EXPECT_TRUE(export_head.head_only);
  EXPECT_TRUE(export_head.stream);

  WebRequest other;
  other.method = "GET";
  // Only exact paths match; a longer name sharing the prefix is left to other handlers.
  other.path = "/historyx";
  WebResponse response;
  EXPECT_FALSE(pages.Handle(other, response));
  other.path = "/history";
  other.method = "POST";
  // A POST is refused without touching the response.
  EXPECT_FALSE(pages.Handle(other, response));
  EXPECT_FALSE(response.answered);
}

// ---- over the real server ----

// The chunks of a chunked body, joined; nullopt when the framing is broken or the last chunk
// is missing.
std::optional<std::string> unchunk(std::string_view body) {
  std::string out;
  while (true) {
    const std::size_t line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    std::size_t size = 0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + line_end, size, 16);
    if (error != std::errc() || end != body.data() + line_end) return std::nullopt;
    body.remove_prefix(line_end + 2);
    if (size == 0) return body == "\r\n" ? std::optional<std::string>(out) : std::nullopt;
    // The data must be followed by its own CRLF; a short or unterminated chunk is broken framing.
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") return std::nullopt;
    out += body.substr(0, size);
    body.remove_prefix(size + 2);
  }
}

class HistoryServerTest : public HistoryPagesTest {
 protected:
  // Binds port 0 under a temporary root, so every test gets a free port and an empty file tree.
  HistoryServerTest() { serve(*server); }

  void serve(THttpd& on) {
    // Every request goes to the same pages object the direct tests use.
    on.set_OnCommand([this](const WebRequest& request, WebResponse& response) {
      pages.Handle(request, response);
    });
    on.set_OnLog([this](std::string_view line) {
      // Server threads write the log while the test reads it, hence the lock.
      std::scoped_lock lock(log_mutex);
      log_lines.emplace_back(line);
    });
  }

  bool logged(std::string_view start) {
    std::scoped_lock lock(log_mutex);
    return std::any_of(log_lines.begin(), log_lines.end(),
                       [start](const std::string& line) { return line.starts_with(start); });
  }

  // The answer's head and the rest, up to the close that "Connection: close" asks for.
  std::pair<std::string, std::string> exchange(const std::string& request) {
    HttpClient client(server->BoundPort());
    EXPECT_TRUE(client.send_text(request));
    const std::string all = client.read_to_end();
    const std::size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) return {all, ""};
    return {all.substr(0, end + 2), all.substr(end + 4)};
  }

  // Guards log_lines, the servers' lines; both outlive every server of a test.
  std::mutex log_mutex;
  std::vector<std::string> log_lines;
  fakes::TempDir root;
  std::unique_ptr<THttpd> server = std::make_unique<THttpd>(0, root.path().string(), "");
};

// 25 full pages plus one row means 26 reads, the last one short, which ends the export.
TEST_F(HistoryServerTest, StreamsAnExportChunkedPageByPage) {
  auto many = std::make_shared<fakes::FakeHistorySource>();
  many->generated = 25 * HistoryPages::kExportPageRows + 1;
  pages.set_history(many);
  const auto [head, body] =
      exchange(get_request("/api/history?mac=02000A-000001&format=csv", "Connection: close\r\n"));
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  const auto csv = unchunk(body);
  ASSERT_TRUE(csv) << "a whole chunked body";
  EXPECT_EQ(static_cast<std::size_t>(std::count(csv->begin(), csv->end(), '\n')),
            many->generated + 1);
  EXPECT_EQ(csv->substr(0, 39), "mac,ip,vlan,first_seen,last_seen,open\r\n");
  // The oldest row last.
  EXPECT_TRUE(csv->ends_with(
      "\r\n02000A-000001,10.9.0.1,,2026-12-01T00:00:01Z,2026-12-01T00:01:01Z,false\r\n"));
  EXPECT_EQ(many->holding_queries().size(), 26u);
}

// The store is read as the client takes the pieces: a client that stops reading stops the
// export, which the send timeout then ends, the answer cut short.
TEST_F(HistoryServerTest, AClientThatStopsReadingStopsTheExport) {
  auto many = std::make_shared<fakes::FakeHistorySource>();
  // Sized so the server fills the socket buffers and blocks while the client reads nothing.
  constexpr std::size_t kPages = 300;  // some 22 MB of CSV, more than the sockets buffer
  many->generated = kPages * HistoryPages::kExportPageRows;
  pages.set_history(many);
  ServerLimits limits;
  // A short send timeout lets the blocked write give up quickly and disconnect.
  limits.send_timeout = std::chrono::milliseconds(300);
  THttpd slow(0, root.path().string(), "", limits);
  serve(slow);
  HttpClient client(slow.BoundPort());
  ASSERT_TRUE(client.send_text(get_request("/api/history?mac=02000A-000001&format=csv")));
  // Waits for the server to log the disconnect before checking how much of the store it read.
  ASSERT_TRUE(fakes::eventually([&] { return logged("DisConnect:"); }));
  EXPECT_LT(many->holding_queries().size(), kPages);
  const std::string all = client.read_to_end();
  const std::size_t head_end = all.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Whatever arrived has no final zero chunk, so the cut is visible to the client.
  EXPECT_FALSE(unchunk(std::string_view(all).substr(head_end + 4)));
}

// The connection is kept alive here, so stray body bytes after the HEAD would corrupt the next
// answer.
TEST_F(HistoryServerTest, HeadAnnouncesAStreamAndKeepsTheConnection) {
  HttpClient client(server->BoundPort());
  ASSERT_TRUE(
      client.send_text("HEAD /api/history?ip=10.0.0.5&format=ndjson HTTP/1.1\r\n"
                       "Host: test\r\n\r\n"));
  const auto head = client.read_answer(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->header("Content-Type"), "application/x-ndjson");
  // Announcing the stream must not read the store.
  EXPECT_TRUE(history->holding_queries().empty());
  // No body followed: the next answer on the connection is the next request's.
  ASSERT_TRUE(client.send_text(get_request("/api/history?ip=10.0.0.5")));
  const auto json = client.read_answer();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(Json::parse(json->body)["holdings"].size(), 2u);

  ASSERT_TRUE(
      client.send_text("HEAD /history HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n"));
  const auto page = client.read_answer(/*head=*/true);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // A HEAD of an HTML page gives its real length, and the close sends no body bytes.
  EXPECT_GT(std::stoul(page->header("Content-Length")), 1000u);
  EXPECT_TRUE(client.closed_without_bytes());
}

// HTTP/1.0 has no chunked coding, so the body runs unframed until the server closes.
TEST_F(HistoryServerTest, SendsAnExportToHttp10UpToTheClose) {
  const auto [head, body] = exchange("GET /api/events?format=csv HTTP/1.0\r\nHost: test\r\n\r\n");
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(body,
            "time,kind,mac,ip,text\r\n"
            "2026-12-01T14:02:00Z,new,001122-334455,10.0.0.5,new station\r\n"
            "2026-12-01T14:01:00Z,changed,00A0C9-14C829,10.0.0.7,\"changed, to 10.0.0.7\"\r\n");
}

// A store that fails halfway: the client sees a body without its last chunk, not a short
// export that looks whole.
class FailingSource final : public HistorySource {
 public:
  bool Available() const override { return true; }
  std::vector<HistoryHolding> Holdings(const HoldingFilter& filter) const override {
    if (filter.before_id) throw std::runtime_error("disk I/O error");
    std::vector<HistoryHolding> rows;
    for (std::size_t i = 0; i < filter.limit; ++i) {
      rows.push_back(fakes::FakeHistorySource::made_up(static_cast<std::int64_t>(5000 - i)));
    }
    return rows;
  }
  std::vector<HistoryEvent> Events(const EventFilter&) const override { return {}; }
  std::vector<HistoryName> Names(std::string_view) const override { return {}; }
  std::vector<HistoryDay> Days(std::int64_t, std::int64_t) const override { return {}; }
  std::optional<std::int64_t> FirstSeen(std::string_view) const override { return {}; }
};

TEST_F(HistoryServerTest, CutsAnExportShortWhenTheStoreFails) {
  pages.set_history(std::make_shared<FailingSource>());
  const auto [head, body] =
      exchange(get_request("/api/history?ip=10.9.0.1&format=ndjson", "Connection: close\r\n"));
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  // More than a thousand bytes shows the first page went out before the failure.
  EXPECT_GT(body.size(), 1000u);
  EXPECT_FALSE(unchunk(body));
  // The exception is logged with the client's address and the store's message.
  EXPECT_TRUE(logged("Exception: 127.0.0.1, disk I/O error"));
}

// With no store, even a CSV export request gets a plain 404 over the wire.
TEST_F(HistoryServerTest, AnswersOffOverTheServer) {
  pages.set_history(nullptr);
  const auto [head, body] =
      exchange(get_request("/api/history?ip=10.0.0.5&format=csv", "Connection: close\r\n"));
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(body, "History is off.\n");
}

}  // namespace
}  // namespace hw::web
