#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/status_pages.h"

namespace hw::web {

struct WebRequest;
struct WebResponse;

// The Prometheus text exposition format, version 0.0.4.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the format writes it between double quotes: backslash, double quote and
// line feed escaped; every other byte as it is.
std::string escape_label_value(std::string_view value);
// A HELP text: backslash and line feed escaped.
std::string escape_help(std::string_view text);

enum class MetricType { kCounter, kGauge, kHistogram };

// Label names and values of one sample, in the order written. Names are the caller's
// constants; values are escaped when written.
using MetricLabels = std::vector<std::pair<std::string_view, std::string>>;

// Builds one exposition: each family opened by its "# HELP" and "# TYPE" lines and followed
// by its samples. Counts are written as integers, exact to the last of 64 bits.
class MetricsText {
 public:
  // Opens a family; the samples that follow carry its name.
  void family(std::string_view name, MetricType type, std::string_view help);
  void sample(std::uint64_t value, const MetricLabels& labels = {});
  // NaN and the infinities as the format spells them ("NaN", "+Inf", "-Inf").
  void sample(double value, const MetricLabels& labels = {});
  // A histogram family's samples: one _bucket per upper bound (cumulative counts, in order),
  // the +Inf bucket, _sum and _count.
  void histogram(const std::vector<std::pair<double, std::uint64_t>>& buckets, std::uint64_t count,
                 double sum);

  const std::string& text() const { return text_; }

 private:
  void begin_sample(const MetricLabels& labels);

  std::string text_;
  std::string name_;
  std::string suffix_;  // "_bucket", "_sum", "_count" inside a histogram
};

// One kind of frame and how many the dispatcher handled.
struct FrameKindCount {
  std::string kind;
  std::uint64_t frames = 0;
};

// What one alert channel did with the alerts it was given.
struct AlertChannelCount {
  std::string channel;
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  std::uint64_t refused = 0;  // its bounded queue was full
};

// The web server's logins by result: a pair found right by its check, a wrong pair (a
// password holding a NUL byte too), and one refused unchecked (its address throttled, or the
// queue of checks full).
struct LoginCounts {
  std::uint64_t ok = 0;
  std::uint64_t wrong = 0;
  std::uint64_t throttled = 0;
};

// What the history store has written and how long its writes took.
struct HistoryFigures {
  std::uint64_t holding_rows = 0;
  std::uint64_t event_rows = 0;
  std::uint64_t name_rows = 0;
  std::uint64_t write_errors = 0;
  std::uint64_t flushes = 0;
  double flush_seconds = 0;
  // Flushes taking at most each bound, in seconds; cumulative, bounds ascending.
  std::vector<std::pair<double, std::uint64_t>> flush_buckets;
};

// The figures of "/metrics", gathered by the service. Counts are since the process started.
struct MetricsFigures {
  std::uint64_t stations = 0;
  std::uint64_t new_stations = 0;
  std::vector<FrameKindCount> frames;
  // Each open capture's counts since it was opened.
  std::vector<CaptureLoss> captures;
  std::uint64_t refused_events = 0;
  std::vector<AlertChannelCount> alerts;
  std::uint64_t address_conflicts = 0;
  LoginCounts logins;
  bool name_lookups_suspended = false;
  // The captured adapter; empty while none is open (then the link figures are left out).
  std::string link_adapter;
  bool link_up = false;
  std::uint64_t link_speed = 0;  // bit/s; 0 while unknown
  // The last save of the host table that worked; none before the first.
  std::optional<std::chrono::system_clock::time_point> last_save;
  std::chrono::system_clock::time_point now;
  std::chrono::system_clock::time_point process_start;
  // None while the service keeps no history.
  std::optional<HistoryFigures> history;
};

// The body of "/metrics".
std::string BuildMetrics(const MetricsFigures& figures);

// What "/metrics" reads of the running service; the service implements it. Any thread,
// several requests at once.
class MetricsSource {
 public:
  virtual ~MetricsSource() = default;
  // Throws when a figure cannot be had (the server answers 500).
  virtual MetricsFigures Metrics() = 0;
};

// Answers GET and HEAD of "/metrics", with the web server's logins beside the source's
// figures; leaves anything else unanswered and returns false.
bool HandleMetrics(MetricsSource& source, const WebRequest& request, WebResponse& response,
                   const LoginCounts& logins = {});

}  // namespace hw::web
