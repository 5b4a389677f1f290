#include "web/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "web/file_server.h"

namespace hw::web {
namespace {

using namespace std::chrono_literals;

TEST(MetricsTextTest, LabelValuesEscapeBackslashQuoteAndLineFeedOnly) {
  struct Case {
    const char* name;
    std::string value;
    std::string written;
  } cases[] = {
      {"plain", "eth0", "eth0"},
      {"backslash", R"(a\b)", R"(a\\b)"},
      {"quote", R"(say "hi")", R"(say \"hi\")"},
      {"line feed", "a\nb", R"(a\nb)"},
      {"all three", "\\\"\n", R"(\\\"\n)"},
      // Tab, carriage return and bytes of UTF-8 stay as they are.
      {"others kept", "a\tb\rc\xc3\xa9", "a\tb\rc\xc3\xa9"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_label_value(c.value), c.written);
    MetricsText m;
    m.family("x", MetricType::kGauge, "h");
    m.sample(std::uint64_t{1}, {{"l", c.value}});
    EXPECT_EQ(m.text(), "# HELP x h\n# TYPE x gauge\nx{l=\"" + c.written + "\"} 1\n");
  }
}

TEST(MetricsTextTest, HelpEscapesBackslashAndLineFeedButNotQuotes) {
  EXPECT_EQ(escape_help("a\\b\nc\"d"), "a\\\\b\\nc\"d");
  MetricsText m;
  m.family("y_total", MetricType::kCounter, "two\nlines \"quoted\"");
  EXPECT_EQ(m.text(), "# HELP y_total two\\nlines \"quoted\"\n# TYPE y_total counter\n");
}

TEST(MetricsTextTest, CountsAreExactIntegersAndLabelsKeepTheirOrder) {
  MetricsText m;
  m.family("c_total", MetricType::kCounter, "h");
  m.sample(std::uint64_t{0});
  // A double would print 1.8446744073709552e+19 and lose the last digits.
  m.sample(std::numeric_limits<std::uint64_t>::max(), {{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(m.text(),
            "# HELP c_total h\n# TYPE c_total counter\n"
            "c_total 0\n"
            "c_total{b=\"2\",a=\"1\"} 18446744073709551615\n");
}

TEST(MetricsTextTest, GaugeValuesInTheFormatsSpelling) {
  struct Case {
    double value;
    const char* written;
  } cases[] = {
      {1765960000.25, "1765960000.25"},
      {0.0, "0"},
      {-3.5, "-3.5"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    MetricsText m;
    m.family("g", MetricType::kGauge, "h");
    m.sample(c.value);
    EXPECT_EQ(m.text(), std::string("# HELP g h\n# TYPE g gauge\ng ") + c.written + "\n");
  }
}

// Whether text has a line exactly as given.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

MetricsFigures figures() {
  const auto start = std::chrono::system_clock::time_point(1'700'000'000s);
  return {.stations = 12,
          .new_stations = 15,
          .frames = {{"arp", 40}, {"other", 2}},
          .captures =
              {{.adapter_name = "eth\"1", .received = 50, .dropped = 3, .dropped_by_interface = 1}},
          .refused_events = 7,
          .alerts = {{.channel = "mail", .sent = 4, .failed = 1, .refused = 2}},
          .address_conflicts = 5,
          .logins = {.ok = 6, .wrong = 8, .throttled = 9},
          .name_lookups_suspended = true,
          .link_adapter = "eth\"1",
          .link_up = true,
          .link_speed = 1'000'000'000,
          .last_save = start + 90s,
          .now = start + 100s,
          .process_start = start,
          .history = HistoryFigures{.holding_rows = 20,
                                    .event_rows = 21,
                                    .name_rows = 22,
                                    .write_errors = 23,
                                    .flushes = 4,
                                    .flush_seconds = 0.25,
                                    .flush_buckets = {{0.005, 1}, {0.1, 3}}}};
}

TEST(BuildMetricsTest, EveryFamilyHasHelpAndTypeAndItsSamples) {
  const std::string text = BuildMetrics(figures());
  struct Family {
    const char* name;
    const char* type;
    std::vector<std::string> samples;
  } families[] = {
      {"hostwarden_stations", "gauge", {"hostwarden_stations 12"}},
      {"hostwarden_new_stations_total", "counter", {"hostwarden_new_stations_total 15"}},
      {"hostwarden_frames_total",
       "counter",
       {R"(hostwarden_frames_total{kind="arp"} 40)", R"(hostwarden_frames_total{kind="other"} 2)"}},
      {"hostwarden_capture_received_total",
       "counter",
       {R"(hostwarden_capture_received_total{adapter="eth\"1"} 50)"}},
      {"hostwarden_capture_dropped_total",
       "counter",
       {R"(hostwarden_capture_dropped_total{adapter="eth\"1"} 3)"}},
      {"hostwarden_capture_interface_dropped_total",
       "counter",
       {R"(hostwarden_capture_interface_dropped_total{adapter="eth\"1"} 1)"}},
      {"hostwarden_events_refused_total", "counter", {"hostwarden_events_refused_total 7"}},
      {"hostwarden_alerts_total",
       "counter",
       {R"(hostwarden_alerts_total{channel="mail",result="sent"} 4)",
        R"(hostwarden_alerts_total{channel="mail",result="failed"} 1)",
        R"(hostwarden_alerts_total{channel="mail",result="refused"} 2)"}},
      {"hostwarden_address_conflicts_total", "counter", {"hostwarden_address_conflicts_total 5"}},
      {"hostwarden_web_logins_total",
       "counter",
       {R"(hostwarden_web_logins_total{result="ok"} 6)",
        R"(hostwarden_web_logins_total{result="wrong"} 8)",
        R"(hostwarden_web_logins_total{result="throttled"} 9)"}},
      {"hostwarden_name_lookups_suspended", "gauge", {"hostwarden_name_lookups_suspended 1"}},
      {"hostwarden_link_up", "gauge", {R"(hostwarden_link_up{adapter="eth\"1"} 1)"}},
      {"hostwarden_link_speed_bytes_per_second",
       "gauge",
       {R"(hostwarden_link_speed_bytes_per_second{adapter="eth\"1"} 125000000)"}},
      {"hostwarden_last_save_timestamp_seconds",
       "gauge",
       {"hostwarden_last_save_timestamp_seconds 1700000090"}},
      {"hostwarden_seconds_since_last_save", "gauge", {"hostwarden_seconds_since_last_save 10"}},
      {"hostwarden_history_rows",
       "gauge",
       {R"(hostwarden_history_rows{table="holding"} 20)",
        R"(hostwarden_history_rows{table="event"} 21)",
        R"(hostwarden_history_rows{table="name"} 22)"}},
      {"hostwarden_history_write_errors_total",
       "counter",
       {"hostwarden_history_write_errors_total 23"}},
      {"hostwarden_history_flush_seconds",
       "histogram",
       {R"(hostwarden_history_flush_seconds_bucket{le="0.005"} 1)",
        R"(hostwarden_history_flush_seconds_bucket{le="0.1"} 3)",
        R"(hostwarden_history_flush_seconds_bucket{le="+Inf"} 4)",
        "hostwarden_history_flush_seconds_sum 0.25", "hostwarden_history_flush_seconds_count 4"}},
      {"process_start_time_seconds", "gauge", {"process_start_time_seconds 1700000000"}},
  };
  std::size_t lines = 0;
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    const std::string type = std::string("# TYPE ") + f.name + " " + f.type;
    EXPECT_TRUE(has_line(text, type));
    // HELP first, then TYPE, then the samples, with nothing between.
    const std::size_t help = text.find(std::string("# HELP ") + f.name + " ");
    ASSERT_NE(help, std::string::npos);
    std::size_t at = text.find('\n', help) + 1;
    EXPECT_EQ(text.compare(at, type.size() + 1, type + "\n"), 0);
    at += type.size() + 1;
    for (const std::string& sample : f.samples) {
      EXPECT_EQ(text.compare(at, sample.size() + 1, sample + "\n"), 0) << sample;
      at += sample.size() + 1;
    }
    lines += 2 + f.samples.size();
  }
  // Nothing else.
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), lines);
}

TEST(BuildMetricsTest, FiguresNotKnownYetAreLeftOutNotWrittenAsZero) {
  MetricsFigures f = figures();
  f.last_save.reset();
  f.link_adapter.clear();
  f.captures.clear();
  f.history.reset();
  const std::string text = BuildMetrics(f);
  for (const char* name :
       {"hostwarden_last_save_timestamp_seconds", "hostwarden_seconds_since_last_save",
        "hostwarden_link_up", "hostwarden_link_speed_bytes_per_second",
        "hostwarden_capture_received_total", "hostwarden_history_rows",
        "hostwarden_history_write_errors_total", "hostwarden_history_flush_seconds"}) {
    SCOPED_TRACE(name);
    // The family is still described, but has no sample.
    EXPECT_NE(text.find(std::string("# HELP ") + name + " "), std::string::npos);
    EXPECT_EQ(text.find(std::string("\n") + name + " "), std::string::npos);
    EXPECT_EQ(text.find(std::string("\n") + name + "{"), std::string::npos);
    EXPECT_EQ(text.find(std::string("\n") + name + "_"), std::string::npos);
  }
}

TEST(BuildMetricsTest, AClockSetBackCountsAsASaveJustMade) {
  MetricsFigures f = figures();
  f.now = *f.last_save - 30s;
  EXPECT_TRUE(has_line(BuildMetrics(f), "hostwarden_seconds_since_last_save 0"));
}

// A source whose figures are fixed, counting how often it was asked.
class FixedSource final : public MetricsSource {
 public:
  MetricsFigures Metrics() override {
    ++asked;
    return figures();
  }
  int asked = 0;
};

TEST(HandleMetricsTest, AnswersGetAndHeadOfMetricsOnly) {
  struct Case {
    const char* method;
    const char* path;
    bool answered;
  } cases[] = {
      {"GET", "/metrics", true},   {"HEAD", "/metrics", true}, {"POST", "/metrics", false},
      {"GET", "/metrics/", false}, {"GET", "/Metrics", false}, {"GET", "/speed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    FixedSource source;
    WebRequest request;
    request.method = c.method;
    request.path = c.path;
    WebResponse response;
    // The web server's logins join the source's figures.
    EXPECT_EQ(HandleMetrics(source, request, response, figures().logins), c.answered);
    EXPECT_EQ(response.answered, c.answered);
    EXPECT_EQ(source.asked, c.answered ? 1 : 0);
    if (!c.answered) continue;
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.content_type, "text/plain; version=0.0.4; charset=utf-8");
    const std::string body = BuildMetrics(figures());
    EXPECT_EQ(response.body, body);
    // HEAD announces the length of the body GET would send.
    EXPECT_EQ(response.head_only, std::string(c.method) == "HEAD");
    if (response.head_only) {
      EXPECT_EQ(response.file_bytes, body.size());
    }
  }
}

}  // namespace
}  // namespace hw::web
