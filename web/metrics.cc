/*
 * Builds the Prometheus text exposition served at "/metrics". BuildMetrics opens each family on
 * one MetricsText, which remembers the current family name and histogram suffix, so every sample
 * line that follows gets that prefix. Families always appear in the same order, and each keeps its
 * HELP and TYPE lines even when its samples are left out because the figure is absent.
 * HandleMetrics puts the result into a response. The login counts come from the web server and
 * replace whatever the source reported for them.
 */
#include "web/metrics.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "web/file_server.h"

namespace hw::web {
namespace {

// Shared by both escapes. A double quote is escaped only inside a label value, so a HELP text
// keeps its quotes as written. Every other byte, including carriage return and non-ASCII bytes, is
// copied unchanged.
std::string escaped(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// Seconds since the system clock's epoch as a double, so the fraction of a second is kept instead
// of being truncated.
double unix_seconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

}  // namespace

std::string escape_label_value(std::string_view value) { return escaped(value, true); }

std::string escape_help(std::string_view text) { return escaped(text, false); }

// Sets the name that begin_sample puts in front of every following line until the next family. The
// help text is escaped; the name is written as given.
void MetricsText::family(std::string_view name, MetricType type, std::string_view help) {
  name_ = std::string(name);
  text_ += "# HELP " + name_ + " " + escape_help(help) + "\n";
  text_ += "# TYPE " + name_;
  switch (type) {
    case MetricType::kCounter:
      text_ += " counter\n";
      break;
    case MetricType::kGauge:
      text_ += " gauge\n";
      break;
    case MetricType::kHistogram:
      text_ += " histogram\n";
      break;
  }
}

// Writes one _bucket line per bound, with le set to the bound's shortest text (0.5 gives
// le="0.5"). Then comes a +Inf bucket holding count, since every observation lies at or below
// infinity, then _sum and _count. suffix_ is cleared at the end so the next family's samples carry
// no suffix.
void MetricsText::histogram(const std::vector<std::pair<double, std::uint64_t>>& buckets,
                            std::uint64_t count, double sum) {
  suffix_ = "_bucket";
  for (const auto& [bound, n] : buckets) {
    char digits[64];
    const auto result = std::to_chars(digits, digits + sizeof digits, bound);
    sample(n, {{"le", std::string(digits, result.ptr)}});
  }
  sample(count, {{"le", "+Inf"}});
  suffix_ = "_sum";
  sample(sum);
  suffix_ = "_count";
  sample(count);
  suffix_.clear();
}

// Writes the name, suffix and labels up to the value. For example, the family
// hostwarden_alerts_total with channel=mail and result=sent gives
// 'hostwarden_alerts_total{channel="mail",result="sent"} '. Without labels the braces are left
// out.
void MetricsText::begin_sample(const MetricLabels& labels) {
  text_ += name_;
  text_ += suffix_;
  if (labels.empty()) {
    text_ += ' ';
    return;
  }
  char separator = '{';
  for (const auto& [name, value] : labels) {
    text_ += separator;
    text_ += name;
    text_ += "=\"";
    text_ += escape_label_value(value);
    text_ += '"';
    separator = ',';
  }
  text_ += "} ";
}

void MetricsText::sample(std::uint64_t value, const MetricLabels& labels) {
  begin_sample(labels);
  // A uint64 has at most 20 decimal digits, so this buffer always holds the count and it is
  // written exactly, without float rounding.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  text_.append(digits, result.ptr);
  text_ += '\n';
}

void MetricsText::sample(double value, const MetricLabels& labels) {
  begin_sample(labels);
  // NaN and the infinities are handled before to_chars, which would spell them in lower case
  // without a sign.
  if (std::isnan(value)) {
    text_ += "NaN";
  } else if (std::isinf(value)) {
    text_ += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest text that reads back as the same double: a timestamp keeps its
    // milliseconds without a tail of rounding noise.
    char digits[64];
    const auto result =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
    text_.append(digits, result.ptr);
  }
  text_ += '\n';
}

// A family whose figure is absent (no history, no open adapter, no save yet) still gets its HELP
// and TYPE lines, just with no samples under them.
std::string BuildMetrics(const MetricsFigures& f) {
  using enum MetricType;
  MetricsText m;
  m.family("hostwarden_stations", kGauge, "Stations in the host table.");
  m.sample(f.stations);
  m.family("hostwarden_new_stations_total", kCounter, "New stations added to the host table.");
  m.sample(f.new_stations);
  m.family("hostwarden_frames_total", kCounter,
           "Captured frames handled, by kind: arp and rarp by EtherType, hsrp, stp, cdp, dhcp "
           "and ndp as their rules matched, other for the rest.");
  for (const FrameKindCount& k : f.frames) m.sample(k.frames, {{"kind", k.kind}});

  m.family("hostwarden_capture_received_total", kCounter,
           "Frames the capture received, as the capture source counts them.");
  for (const CaptureLoss& c : f.captures) m.sample(c.received, {{"adapter", c.adapter_name}});
  m.family("hostwarden_capture_dropped_total", kCounter,
           "Frames the capture dropped because its buffer was full.");
  for (const CaptureLoss& c : f.captures) m.sample(c.dropped, {{"adapter", c.adapter_name}});
  m.family("hostwarden_capture_interface_dropped_total", kCounter,
           "Frames the interface dropped before the capture saw them.");
  for (const CaptureLoss& c : f.captures) {
    m.sample(c.dropped_by_interface, {{"adapter", c.adapter_name}});
  }

  m.family("hostwarden_events_refused_total", kCounter,
           "Frame events the main loop refused because its queue was full.");
  m.sample(f.refused_events);
  m.family("hostwarden_alerts_total", kCounter,
           "Alerts by channel and result: sent, failed, or refused by the channel's full queue.");
  // Three lines per channel, one for each result, each labelled with both the channel and the
  // result.
  for (const AlertChannelCount& a : f.alerts) {
    m.sample(a.sent, {{"channel", a.channel}, {"result", "sent"}});
    m.sample(a.failed, {{"channel", a.channel}, {"result", "failed"}});
    m.sample(a.refused, {{"channel", a.channel}, {"result", "refused"}});
  }
  m.family("hostwarden_address_conflicts_total", kCounter,
           "Address conflicts found: an IPv4 address that passed to another station.");
  m.sample(f.address_conflicts);
  m.family("hostwarden_web_logins_total", kCounter,
           "Web logins checked against the password, by result: ok, wrong, or throttled (refused "
           "unchecked); a browser's repeat of a login found right is not counted.");
  m.sample(f.logins.ok, {{"result", "ok"}});
  m.sample(f.logins.wrong, {{"result", "wrong"}});
  m.sample(f.logins.throttled, {{"result", "throttled"}});
  m.family("hostwarden_name_lookups_suspended", kGauge,
           "1 while name lookups are suspended because the resolver is slow, else 0.");
  // A flag is written as a gauge of 1 or 0.
  m.sample(std::uint64_t{f.name_lookups_suspended ? 1u : 0u});

  m.family("hostwarden_link_up", kGauge, "1 while the captured adapter has a link, else 0.");
  if (!f.link_adapter.empty()) {
    m.sample(std::uint64_t{f.link_up ? 1u : 0u}, {{"adapter", f.link_adapter}});
  }
  // In bytes, Prometheus' base unit: 125000000 is a link of 1 Gbit/s.
  m.family("hostwarden_link_speed_bytes_per_second", kGauge,
           "The captured adapter's link speed in bytes per second (bit/s / 8); 0 while unknown.");
  // Integer division of bit/s: a 100 Mbit/s link gives 12500000, and an unknown speed of 0 stays
  // 0.
  if (!f.link_adapter.empty()) m.sample(f.link_speed / 8, {{"adapter", f.link_adapter}});

  m.family("hostwarden_last_save_timestamp_seconds", kGauge,
           "When the host table was last saved, as a Unix time; absent before the first save.");
  if (f.last_save) m.sample(unix_seconds(*f.last_save));
  m.family("hostwarden_seconds_since_last_save", kGauge,
           "Seconds since the host table was last saved; absent before the first save.");
  if (f.last_save) {
    // A clock set back counts as a save just made.
    const auto since =
        f.now > *f.last_save ? f.now - *f.last_save : std::chrono::system_clock::duration::zero();
    m.sample(std::chrono::duration<double>(since).count());
  }
  m.family("hostwarden_history_rows", kGauge,
           "Rows in the history store, by table: holding, event and name; absent while the "
           "service keeps no history.");
  if (f.history) {
    m.sample(f.history->holding_rows, {{"table", "holding"}});
    m.sample(f.history->event_rows, {{"table", "event"}});
    m.sample(f.history->name_rows, {{"table", "name"}});
  }
  m.family("hostwarden_history_write_errors_total", kCounter,
           "Rows the history store failed to write (a full disk, a read-only file); each is kept "
           "and written again.");
  if (f.history) m.sample(f.history->write_errors);
  m.family("hostwarden_history_flush_seconds", kHistogram,
           "Time the history store took to write one batch, in seconds.");
  if (f.history) {
    m.histogram(f.history->flush_buckets, f.history->flushes, f.history->flush_seconds);
  }
  m.family("process_start_time_seconds", kGauge,
           "Start time of the process since unix epoch in seconds.");
  m.sample(unix_seconds(f.process_start));
  return m.text();
}

bool HandleMetrics(MetricsSource& source, const WebRequest& request, WebResponse& response,
                   const LoginCounts& logins) {
  // Only the exact path with GET or HEAD is answered. Anything else returns false and leaves the
  // response untouched, so the caller can pass the request on.
  if (request.path != kMetricsPath || (request.method != "GET" && request.method != "HEAD")) {
    return false;
  }
  response.status = 200;
  response.content_type = std::string(kMetricsContentType);
  MetricsFigures figures = source.Metrics();
  figures.logins = logins;
  response.body = BuildMetrics(figures);
  // For HEAD the body is still built, so that its size can be recorded in file_bytes next to
  // head_only.
  if (request.method == "HEAD") {
    response.head_only = true;
    response.file_bytes = response.body.size();
  }
  response.answered = true;
  return true;
}

}  // namespace hw::web
