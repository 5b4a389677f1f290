/*
 * Serves the history pages ("/history", "/station") and their API ("/api/history", "/api/events")
 * from a HistorySource, for GET and HEAD only. Handle routes each request and takes the current
 * store under the mutex. It then builds an HTML page or a JSON body, or sets up a CSV/NDJSON
 * export that RowExport streams by reading the store a page at a time by before_id. Query
 * parameters go through ParamReader and the parse_* functions, which turn them into filters plus
 * an error text that becomes a 400 answer. The pages draw a per-day line chart and an hour strip
 * as inline SVG, escaping texts from the store or the request before writing them.
 */
#include "web/history_pages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "web/file_server.h"
#include "web/station_list.h"
#include "web/station_page.h"

namespace hw::web {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::system_clock;

// Days are whole multiples of 86400 seconds of Unix time, so a day starts at a multiple of
// kDaySeconds in UTC; the date arithmetic and the strip both rely on that.
constexpr std::int64_t kDaySeconds = 86400;
constexpr std::int64_t kHourSeconds = 3600;
// Past this many rows a page number only gives an empty page: it keeps the offset far from any
// overflow of the store's 64-bit numbers.
constexpr std::size_t kMaxOffset = std::size_t{1} << 40;
// The holdings the strip of "/station" reads at most: thirty days of a station whose address
// changes every few minutes.
constexpr std::size_t kStripRows = 20 * HistoryPages::kExportPageRows;

// The answer when no store is set or the store reports itself unavailable: a 404 text on the API,
// a paragraph on the pages.
constexpr std::string_view kHistoryOff = "History is off.";
// Written once at the start of a CSV export; the columns follow the order in which holding_csv and
// event_csv write their fields.
constexpr std::string_view kHoldingsCsvHeader = "mac,ip,vlan,first_seen,last_seen,open\r\n";
constexpr std::string_view kEventsCsvHeader = "time,kind,mac,ip,text\r\n";

// Reads exactly width digits at text[at], moving at past them.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t width) {
  // Fails without moving at when fewer than width characters remain or one of them is not an ASCII
  // digit; e.g. at = 5 in "2026-12-01" with width 2 gives 12 and leaves at = 7.
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  at += width;
  return value;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ASCII only, so the hex letters a-f become A-F whatever the locale.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Gives an empty text when utc_text has none, so the CSV and HTML writers show an empty field.
std::string time_text(std::int64_t seconds) {
  return utc_text(system_clock::time_point(std::chrono::seconds(seconds))).value_or("");
}

// As time_text, but gives a JSON null in place of the empty text.
Json time_json(std::int64_t seconds) {
  const auto text = utc_text(system_clock::time_point(std::chrono::seconds(seconds)));
  return text ? Json(*text) : Json(nullptr);
}

// Keys keep insertion order (ordered_json); vlan is left out when 0, so a reader must take a
// missing vlan as none.
Json holding_json(const HistoryHolding& h) {
  Json row{{"mac", h.mac}, {"ip", h.ip}};
  if (h.vlan != 0) row["vlan"] = h.vlan;
  row["first_seen"] = time_json(h.first_seen);
  row["last_seen"] = time_json(h.last_seen);
  row["open"] = h.open;
  return row;
}

Json event_json(const HistoryEvent& e) {
  return Json{{"time", time_json(e.time)},
              {"kind", e.kind},
              {"mac", e.mac},
              {"ip", e.ip},
              {"text", e.text}};
}

// Texts from the network need not be valid UTF-8: replaced, not refused.
std::string dump(const Json& json) {
  // Compact output (indent -1); invalid UTF-8 in a string is written as the replacement character
  // instead of making dump throw.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Field order matches kHoldingsCsvHeader; vlan 0 gives an empty field, as the JSON form drops the
// key.
std::string holding_csv(const HistoryHolding& h) {
  return csv_field(h.mac) + ',' + csv_field(h.ip) + ',' +
         (h.vlan != 0 ? std::to_string(h.vlan) : std::string()) + ',' +
         csv_field(time_text(h.first_seen)) + ',' + csv_field(time_text(h.last_seen)) + ',' +
         (h.open ? "true" : "false") + "\r\n";
}

std::string event_csv(const HistoryEvent& e) {
  return csv_field(time_text(e.time)) + ',' + csv_field(e.kind) + ',' + csv_field(e.mac) + ',' +
         csv_field(e.ip) + ',' + csv_field(e.text) + "\r\n";
}

// The first value of each name, in the order of names; an empty value counts as none given.
struct ParamReader {
  // Held by reference, not copied: the reader must not outlive the parameters it reads.
  const QueryParams& params;
  std::optional<std::string_view> get(std::string_view name) const {
    // Only the first occurrence of a name counts: for "a=&a=5" the empty first value gives
    // nullopt, and the later 5 is never seen.
    for (const auto& [key, value] : params) {
      if (key == name) {
        if (value.empty()) return std::nullopt;
        return std::string_view(value);
      }
    }
    return std::nullopt;
  }
};

// The parts every request shares: its times, page, per and format. Returns the error, if any.
struct CommonParts {
  // Unix seconds; unset when the parameter is absent.
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  ExportFormat format = ExportFormat::kJson;
  std::size_t page = 1;
  // Clamped to 1..StationQuery::kMaxPerPage by read_common; offset is (page - 1) * per, capped
  // near kMaxOffset.
  std::size_t per = 0;
  std::size_t offset = 0;
};

// Returns an empty text when name is absent or parses, else the error; out takes the parse result
// whenever the parameter is there, so a failed parse leaves it empty.
std::string read_time(const ParamReader& reader, std::string_view name,
                      std::optional<std::int64_t>& out) {
  const auto text = reader.get(name);
  if (!text) return {};
  out = parse_history_time(*text);
  if (!out) return std::string(name) + " is not a time: use 2026-12-01T14:00:00Z or Unix seconds";
  return {};
}

std::string read_common(const QueryParams& params, CommonParts& parts) {
  const ParamReader reader{params};
  if (auto error = read_time(reader, "since", parts.since); !error.empty()) return error;
  if (auto error = read_time(reader, "until", parts.until); !error.empty()) return error;
  // Equal times pass, so since == until selects a single second.
  if (parts.since && parts.until && *parts.until < *parts.since) return "until is before since";
  if (const auto format = reader.get("format")) {
    if (*format == "json") {
      parts.format = ExportFormat::kJson;
    } else if (*format == "csv") {
      parts.format = ExportFormat::kCsv;
    } else if (*format == "ndjson") {
      parts.format = ExportFormat::kNdjson;
    } else {
      return "format is json, csv or ndjson";
    }
  }
  // As on "/api/stations", from the same reader.
  const StationQuery paging = parse_station_query(params);
  parts.page = paging.page;
  // The lower bound of 1 keeps the next line from dividing by zero.
  parts.per = std::clamp<std::size_t>(paging.per, 1, StationQuery::kMaxPerPage);
  // Worked: page 3 with per 50 gives min(2, 2^40/50) * 50 = 100; a huge page number stops at
  // floor(2^40/per) * per, at most 2^40, so the product cannot overflow.
  parts.offset = std::min(parts.page - 1, kMaxOffset / parts.per) * parts.per;
  return {};
}

// Normalizes mac and ip into the forms the store is queried with; a parameter left out leaves its
// output untouched, and the first bad one returns its error.
std::string read_station(const ParamReader& reader, std::string& mac, std::string& ip) {
  if (const auto text = reader.get("mac")) {
    const auto parsed = parse_station_mac(*text);
    if (!parsed) return "mac is not a MAC: use 00A0C9-14C829 or 00:a0:c9:14:c8:29";
    mac = *parsed;
  }
  if (const auto text = reader.get("ip")) {
    const auto parsed = parse_station_ip(*text);
    if (!parsed) return "ip is not an IPv4 or IPv6 address";
    ip = *parsed;
  }
  return {};
}

// An export: the rows of a filter a page at a time, older pages by before_id, each page written
// as one piece. Holds one page at most.
template <class Row, class Filter>
class RowExport {
 public:
  using Read = std::vector<Row> (HistorySource::*)(const Filter&) const;
  using Write = std::string (*)(const Row&);

  // Overrides the request's paging: each export starts at offset 0 and walks pages of
  // kExportPageRows by before_id, so page and per only shape the JSON answer.
  RowExport(std::shared_ptr<const HistorySource> source, Filter filter, Read read, Write write,
            std::string_view header)
      : source_(std::move(source)),
        filter_(std::move(filter)),
        read_(read),
        write_(write),
        header_(header) {
    filter_.offset = 0;
    filter_.limit = HistoryPages::kExportPageRows;
  }

  // Each call appends to chunk: the header on the first call only, then one page of rows.
  bool operator()(std::string& chunk) {
    if (done_) return false;
    chunk += header_;
    header_ = {};
    // Calls the member read_ on the shared store; source_ keeps that store alive for the whole
    // stream, even if set_history replaces it meanwhile.
    const std::vector<Row> rows = ((*source_).*read_)(filter_);
    for (const Row& row : rows) chunk += write_(row);
    // A short page is the last; a full one may be followed by rows of smaller ids.
    if (rows.size() < filter_.limit) {
      // done_ makes the next call return false and ends the stream; when the last page is exactly
      // full, one more call reads nothing before that happens.
      done_ = true;
    } else {
      filter_.before_id = rows.back().id;
    }
    return true;
  }

 private:
  std::shared_ptr<const HistorySource> source_;
  Filter filter_;
  Read read_;
  Write write_;
  // Views one of the constant CSV headers, or nothing for NDJSON, so no copy is needed; it is
  // cleared after its first use.
  std::string_view header_;
  bool done_ = false;
};

// One JSON object per line, each ended by a newline, with no header.
std::string ndjson_holding(const HistoryHolding& h) { return dump(holding_json(h)) + '\n'; }
std::string ndjson_event(const HistoryEvent& e) { return dump(event_json(e)) + '\n'; }

// Replaces any body with text plus a newline; used for the 400 errors and the history-off 404.
void answer_text(WebResponse& response, unsigned status, std::string_view text) {
  response.status = status;
  response.content_type = "text/plain; charset=UTF-8";
  response.body = std::string(text) + "\n";
}

// Sets up a streamed download: a RowExport produces the body as the client reads it, so an export
// of any size is never held whole. Only CSV and NDJSON reach here, because both callers build JSON
// themselves.
template <class Row, class Filter>
void answer_export(WebResponse& response, std::shared_ptr<const HistorySource> source,
                   const Filter& filter, ExportFormat format,
                   std::vector<Row> (HistorySource::*read)(const Filter&) const,
                   std::string (*csv)(const Row&), std::string (*ndjson)(const Row&),
                   std::string_view csv_header, std::string_view name) {
  const bool is_csv = format == ExportFormat::kCsv;
  response.status = 200;
  // The file name in Content-Disposition follows the format: name.csv or name.ndjson.
  response.content_type = is_csv ? "text/csv; charset=UTF-8" : "application/x-ndjson";
  response.headers.emplace_back(
      "Content-Disposition",
      "attachment; filename=\"" + std::string(name) + (is_csv ? ".csv\"" : ".ndjson\""));
  // The filter is copied into the RowExport; a CSV export gets its header, NDJSON an empty one.
  response.stream = RowExport<Row, Filter>(std::move(source), filter, read, is_csv ? csv : ndjson,
                                           is_csv ? csv_header : std::string_view());
}

// ---- pages ----

std::string page_start(std::string_view title, std::string_view heading,
                       std::string_view subtitle) {
  // Title, heading and subtitle are escaped; the navigation links and the stylesheet link are
  // fixed text.
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" +
         escape_html(title) +
         "</title>"
         "<link rel=\"stylesheet\" type=\"text/css\" href=\"style.css\"></head>\n"
         "<body class=\"table-page history-page\"><header class=\"top\"><h1>" +
         escape_html(heading) + "</h1><p class=\"saved\">" + escape_html(subtitle) +
         "</p><nav><a href=\"/\">Stations</a> <a href=\"/history\">History</a> "
         "<a href=\"/log\">Log</a> <a href=\"/config\">Configuration</a> "
         "<a href=\"/stats\">Adapter statistics</a> <a href=\"/speed\">Status</a></nav>"
         "</header>\n<main>";
}

// The footer comes last: a browser that shows its line has the whole page.
constexpr std::string_view kPageEnd =
    "</main><footer class=\"note\">Times are UTC.</footer></body></html>\n";

// The MAC goes through query_value for the href and through escape_html for the shown text.
std::string station_link(std::string_view mac) {
  return "<a href=\"/station?mac=" + query_value(mac) + "\">" + escape_html(mac) + "</a>";
}

std::string time_cell(std::int64_t seconds) {
  return "<td class=\"seen\">" + escape_html(time_text(seconds)) + "</td>";
}

// id and titles are written unescaped; every caller here passes fixed strings.
std::string table_start(std::string_view id, std::initializer_list<std::string_view> titles) {
  std::string html = "<table id=\"" + std::string(id) + "\" class=\"hosts\"><thead><tr>";
  for (const std::string_view title : titles) html += "<th>" + std::string(title) + "</th>";
  return html + "</tr></thead>\n<tbody>\n";
}

constexpr std::string_view kTableEnd = "</tbody></table>\n";

// with_mac adds a MAC column linking to each station's page; the station page leaves it out
// because all rows there share one MAC.
std::string holdings_table(const std::vector<HistoryHolding>& rows, bool with_mac) {
  std::string html =
      with_mac ? table_start("holdings", {"MAC", "IP", "VLAN", "First seen", "Last seen", "Open"})
               : table_start("holdings", {"IP", "VLAN", "First seen", "Last seen", "Open"});
  for (const HistoryHolding& h : rows) {
    html += "<tr>";
    if (with_mac) html += "<td class=\"mac\">" + station_link(h.mac) + "</td>";
    html += "<td class=\"ip\">" + escape_html(h.ip) + "</td><td>" +
            (h.vlan != 0 ? std::to_string(h.vlan) : std::string()) + "</td>" +
            time_cell(h.first_seen) + time_cell(h.last_seen) + "<td>" + (h.open ? "open" : "") +
            "</td></tr>\n";
  }
  return html + std::string(kTableEnd);
}

// An event without a MAC gets an empty cell rather than a link to an empty station.
std::string events_table(const std::vector<HistoryEvent>& rows, bool with_mac) {
  std::string html = with_mac ? table_start("events", {"Time", "Kind", "MAC", "IP", "Text"})
                              : table_start("events", {"Time", "Kind", "IP", "Text"});
  for (const HistoryEvent& e : rows) {
    html += "<tr>" + time_cell(e.time) + "<td>" + escape_html(e.kind) + "</td>";
    if (with_mac) {
      html +=
          "<td class=\"mac\">" + (e.mac.empty() ? std::string() : station_link(e.mac)) + "</td>";
    }
    html += "<td class=\"ip\">" + escape_html(e.ip) + "</td><td>" + escape_html(e.text) +
            "</td></tr>\n";
  }
  return html + std::string(kTableEnd);
}

// Characters 5 to 9 of the UTC text, e.g. "12-01" from a text starting "2026-12-01".
std::string day_label(std::int64_t day) { return time_text(day).substr(5, 5); }  // "MM-DD"

// The days as a line chart: stations seen and new stations per day, with axes, labels and a
// legend, each point titled with its figures.
std::string day_chart(const std::vector<HistoryDay>& days, std::int64_t first_day) {
  // Looked up by day start, so a day the store has no row for plots as 0 instead of shifting the
  // line.
  std::map<std::int64_t, const HistoryDay*> by_day;
  for (const HistoryDay& d : days) by_day[d.day] = &d;
  // top starts at 1: with no stations at all, y() would otherwise divide by zero.
  std::uint64_t top = 1;
  for (const HistoryDay& d : days) top = std::max({top, d.stations, d.new_stations});
  constexpr int kLeft = 44, kTop = 16, kWidth = 640, kHeight = 180, kBottom = 44;
  // Day i of the strip: i = 0 sits on the left axis and i = kStripDays - 1 at kLeft + kWidth.
  const auto x = [](std::size_t i) {
    return kLeft + static_cast<int>(i) * kWidth / static_cast<int>(kStripDays - 1);
  };
  // Worked: with top 10, v = 5 gives 16 + 180 - 90 = 106; v = 0 lands on the bottom axis at 196
  // and v = top at 16.
  const auto y = [top](std::uint64_t v) {
    return kTop + kHeight - static_cast<int>(v * kHeight / top);
  };
  std::string svg =
      "<svg id=\"days-chart\" class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
      std::to_string(kLeft + kWidth + 16) + " " + std::to_string(kTop + kHeight + kBottom) +
      "\" role=\"img\" aria-labelledby=\"days-chart-title\"><title id=\"days-chart-title\">"
      "Stations seen and new stations per day, last 30 days</title>";
  // Axes, with the top figure, the middle and 0 on the left, and a date each week below.
  const std::string bottom = std::to_string(kTop + kHeight);
  svg += "<g class=\"axes\" stroke=\"#5b6770\" stroke-width=\"1\"><line x1=\"" +
         std::to_string(kLeft) + "\" y1=\"" + std::to_string(kTop) + "\" x2=\"" +
         std::to_string(kLeft) + "\" y2=\"" + bottom + "\"/><line x1=\"" + std::to_string(kLeft) +
         "\" y1=\"" + bottom + "\" x2=\"" + std::to_string(kLeft + kWidth) + "\" y2=\"" + bottom +
         "\"/></g><g class=\"labels\" font-size=\"11\" fill=\"#5b6770\">";
  // Three labels, 0, top/2 and top; the +4 lowers each text's baseline so the figure sits centred
  // on its height.
  for (const std::uint64_t v : {std::uint64_t{0}, top / 2, top}) {
    svg += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + std::to_string(y(v) + 4) +
           "\" text-anchor=\"end\">" + std::to_string(v) + "</text>";
  }
  // Puts a date under every seventh day, starting at the oldest.
  for (std::size_t i = 0; i < kStripDays; i += 7) {
    svg += "<text x=\"" + std::to_string(x(i)) + "\" y=\"" + std::to_string(kTop + kHeight + 16) +
           "\" text-anchor=\"middle\">" +
           day_label(first_day + static_cast<std::int64_t>(i) * kDaySeconds) + "</text>";
  }
  svg += "</g>";
  struct Series {
    std::string_view name;
    std::string_view colour;
    // A pointer to member, so one loop draws both series from the same HistoryDay rows.
    std::uint64_t HistoryDay::*value;
  };
  constexpr Series kSeries[] = {{"seen", "#2d6a6a", &HistoryDay::stations},
                                {"new", "#a33a2f", &HistoryDay::new_stations}};
  for (const Series& s : kSeries) {
    std::string points;
    std::string marks;
    for (std::size_t i = 0; i < kStripDays; ++i) {
      const std::int64_t day = first_day + static_cast<std::int64_t>(i) * kDaySeconds;
      const auto found = by_day.find(day);
      const std::uint64_t v = found == by_day.end() ? 0 : found->second->*s.value;
      const std::string px = std::to_string(x(i));
      const std::string py = std::to_string(y(v));
      points += px + "," + py + " ";
      marks += "<circle cx=\"" + px + "\" cy=\"" + py + "\" r=\"2.5\"><title>" +
               time_text(day).substr(0, 10) + ": " + std::to_string(v) + " " + std::string(s.name) +
               "</title></circle>";
    }
    // Drops the blank left after the last point.
    points.pop_back();
    svg += "<g class=\"series-" + std::string(s.name) + "\" stroke=\"" + std::string(s.colour) +
           "\" fill=\"" + std::string(s.colour) +
           "\"><polyline fill=\"none\" stroke-width=\"2\" "
           "points=\"" +
           points + "\"/>" + marks + "</g>";
  }
  // The legend, under the dates.
  const std::string legend_y = std::to_string(kTop + kHeight + 36);
  // The legend colours repeat those of kSeries; change both together.
  svg += "<g class=\"legend\" font-size=\"12\"><rect x=\"" + std::to_string(kLeft) + "\" y=\"" +
         std::to_string(kTop + kHeight + 27) +
         "\" width=\"12\" height=\"12\" fill=\"#2d6a6a\"/><text x=\"" + std::to_string(kLeft + 18) +
         "\" y=\"" + legend_y + "\">Stations seen</text><rect x=\"" + std::to_string(kLeft + 140) +
         "\" y=\"" + std::to_string(kTop + kHeight + 27) +
         "\" width=\"12\" height=\"12\" fill=\"#a33a2f\"/><text x=\"" +
         std::to_string(kLeft + 158) + "\" y=\"" + legend_y + "\">New stations</text></g></svg>";
  return svg;
}

// The strip: a column per day, oldest on the left, a row per hour, midnight on top.
std::string hour_strip(const HourStrip& seen, std::int64_t first_day) {
  // Each cell is kCellWidth by kCellHeight; 24 rows of 9 make the grid 216 high before the date
  // labels.
  constexpr int kLeft = 28, kTop = 4, kCellWidth = 18, kCellHeight = 9, kBottom = 20;
  std::string svg =
      "<svg id=\"hours-strip\" class=\"strip\" xmlns=\"http://www.w3.org/2000/svg\" "
      "viewBox=\"0 0 " +
      std::to_string(kLeft + kCellWidth * static_cast<int>(kStripDays) + 4) + " " +
      std::to_string(kTop + kCellHeight * 24 + kBottom) +
      "\" role=\"img\" aria-labelledby=\"hours-strip-title\"><title id=\"hours-strip-title\">"
      "Hours the station was seen, last 30 days</title><g class=\"labels\" font-size=\"9\" "
      "fill=\"#5b6770\">";
  for (int hour = 0; hour < 24; hour += 6) {
    svg += "<text x=\"" + std::to_string(kLeft - 4) + "\" y=\"" +
           std::to_string(kTop + hour * kCellHeight + kCellHeight - 1) + "\" text-anchor=\"end\">" +
           std::to_string(hour) + "h</text>";
  }
  for (std::size_t day = 0; day < kStripDays; day += 7) {
    svg += "<text x=\"" + std::to_string(kLeft + static_cast<int>(day) * kCellWidth) + "\" y=\"" +
           std::to_string(kTop + 24 * kCellHeight + 14) + "\">" +
           day_label(first_day + static_cast<std::int64_t>(day) * kDaySeconds) + "</text>";
  }
  svg += "</g><g class=\"cells\" stroke=\"#ffffff\" stroke-width=\"1\">";
  for (std::size_t day = 0; day < kStripDays; ++day) {
    for (int hour = 0; hour < 24; ++hour) {
      // seen is laid out day-major, day * 24 + hour, the same order in which hours_seen fills it.
      const bool on = seen[day * 24 + static_cast<std::size_t>(hour)];
      svg += "<rect class=\"" + std::string(on ? "on" : "off") + "\" x=\"" +
             std::to_string(kLeft + static_cast<int>(day) * kCellWidth) + "\" y=\"" +
             std::to_string(kTop + hour * kCellHeight) + "\" width=\"" +
             std::to_string(kCellWidth) + "\" height=\"" + std::to_string(kCellHeight) +
             "\" fill=\"" + (on ? "#2d6a6a" : "#f1f4f3") + "\"/>";
    }
  }
  return svg + "</g></svg>";
}

std::string facts_table(const Station& s) {
  std::string html = "<table id=\"facts\" class=\"hosts facts\"><tbody>\n";
  // cell is written as given, so each caller escapes its own text; the titles are fixed.
  const auto row = [&html](std::string_view title, const std::string& cell) {
    html += "<tr><th>" + std::string(title) + "</th><td>" + cell + "</td></tr>\n";
  };
  row("IP", escape_html(s.ip));
  row("Vendor", escape_html(s.vendor));
  row("Host name", escape_html(s.host_name));
  row("Last seen", escape_html(s.last_seen));
  // Optional rows appear only when the station has the value.
  if (!s.dhcp_name.empty()) row("Name in its DHCP requests", escape_html(s.dhcp_name));
  if (!s.vendor_class.empty()) row("DHCP vendor class", escape_html(s.vendor_class));
  if (!s.ipv6.empty()) {
    std::string list;
    for (const Station::Ipv6Address& a : s.ipv6) {
      if (!list.empty()) list += "<br>";
      list += escape_html(a.address) + " <span class=\"ipv6\">(" + escape_html(a.last_seen) +
              ")</span>";
    }
    row("IPv6", list);
  }
  if (s.vlan != 0) row("VLAN", std::to_string(s.vlan));
  if (s.router) row("Router", "Sends IPv6 router advertisements");
  if (s.randomized) {
    row("Randomized", "Locally administered address, most likely randomized by the device");
  }
  return html + std::string(kTableEnd);
}

// The pages only show: GET and HEAD.
bool is_read(const WebRequest& request) {
  return request.method == "GET" || request.method == "HEAD";
}

}  // namespace

// Two forms are accepted: all digits are Unix seconds; otherwise YYYY-MM-DD with an optional time.
// Anything else gives nullopt.
std::optional<std::int64_t> parse_history_time(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Digits only, so there is no sign: negative Unix seconds are refused, and from_chars fails past
  // the int64 range.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return seconds;
  }
  std::size_t at = 0;
  const auto year = digits(text, at, 4);
  if (!year || at >= text.size() || text[at++] != '-') return std::nullopt;
  const auto month = digits(text, at, 2);
  if (!month || at >= text.size() || text[at++] != '-') return std::nullopt;
  const auto day = digits(text, at, 2);
  if (!day) return std::nullopt;
  // ok() rejects dates that do not exist, such as 30 February or month 13.
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  // Days since the epoch times 86400 give midnight UTC of the date.
  std::int64_t seconds = std::chrono::sys_days(date).time_since_epoch().count() * kDaySeconds;
  if (at == text.size()) return seconds;
  // The date and the time may be parted by T, t or a blank; a bare date means midnight.
  if (text[at] != 'T' && text[at] != 't' && text[at] != ' ') return std::nullopt;
  ++at;
  const auto hour = digits(text, at, 2);
  // Minutes are required and seconds optional; e.g. "2026-12-01T14:00Z" adds 14 * 3600 + 0 = 50400
  // seconds to the date's midnight.
  if (!hour || *hour > 23 || at >= text.size() || text[at++] != ':') return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute || *minute > 59) return std::nullopt;
  int second = 0;
  if (at < text.size() && text[at] == ':') {
    ++at;
    const auto read = digits(text, at, 2);
    if (!read || *read > 59) return std::nullopt;
    second = *read;
  }
  // Only a Z or z may close the text: an offset such as +01:00 leaves at short of the end and
  // fails, so every accepted time is UTC.
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) ++at;
  if (at != text.size()) return std::nullopt;
  seconds += *hour * kHourSeconds + *minute * 60 + second;
  return seconds;
}

// Accepts one of five layouts and returns the MAC as six upper-case hex digits, a dash, and six
// more.
std::optional<std::string> parse_station_mac(std::string_view text) {
  // The forms a MAC is written in: 001122-334455, 00:11:22:33:44:55, 00-11-22-33-44-55,
  // 0011.2233.4455 and 001122334455; one kind of separator, between whole groups.
  const auto grouped = [&](char separator, std::size_t group) {
    // The length is 12 digits plus one separator between groups: 17 for pairs, 14 for groups of 4,
    // 13 for groups of 6, and 12 with no separator.
    if (text.size() != 12 + (12 / group - 1)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Every (group + 1)th character is a separator; for pairs, i = 2, 5, 8 ... must be ':'. With
      // group 12 the test never hits, so the blank separator never appears.
      const bool at_separator = (i + 1) % (group + 1) == 0;
      if (at_separator ? text[i] != separator : !is_hex(text[i])) return false;
    }
    return true;
  };
  if (!(grouped('-', 6) || grouped(':', 2) || grouped('-', 2) || grouped('.', 4) ||
        grouped(' ', 12))) {
    return std::nullopt;
  }
  std::string hex;
  for (const char c : text) {
    if (is_hex(c)) hex += upper(c);
  }
  // Example: "00:a0:c9:14:c8:29" collects "00A0C914C829" and returns "00A0C9-14C829".
  return hex.substr(0, 6) + "-" + hex.substr(6);
}

std::optional<std::string> parse_station_ip(std::string_view text) {
  // inet_pton needs a null-terminated text, which a string_view need not be.
  const std::string copy(text);
  char out[INET6_ADDRSTRLEN];
  in_addr v4{};
  // The round trip through the binary form gives the address as inet_ntop writes it, so
  // differently spelled IPv6 addresses compare equal; e.g. "2001:DB8:0::1" becomes "2001:db8::1".
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, out, sizeof out) ? std::optional<std::string>(out)
                                                    : std::nullopt;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    return inet_ntop(AF_INET6, &v6, out, sizeof out) ? std::optional<std::string>(out)
                                                     : std::nullopt;
  }
  return std::nullopt;
}

// Checks mac/ip, then at, then the common parts, and the first failure becomes the error. The
// filter is filled from parts even on error, so callers must look at error first.
HoldingsRequest parse_holdings_request(const QueryParams& params) {
  HoldingsRequest request;
  const ParamReader reader{params};
  CommonParts parts;
  request.error = read_station(reader, request.filter.mac, request.filter.ip);
  if (request.error.empty()) request.error = read_time(reader, "at", request.filter.at);
  if (request.error.empty()) request.error = read_common(params, parts);
  // A holdings query must name a station; this error shows only when nothing else failed.
  if (request.error.empty() && request.filter.mac.empty() && request.filter.ip.empty()) {
    request.error = "give ip or mac";
  }
  request.filter.since = parts.since;
  request.filter.until = parts.until;
  request.filter.offset = parts.offset;
  request.filter.limit = parts.per;
  request.format = parts.format;
  request.page = parts.page;
  request.per = parts.per;
  return request;
}

// Like parse_holdings_request, but no station is required and there is no at; kind is taken as
// given, even after an error.
EventsRequest parse_events_request(const QueryParams& params) {
  EventsRequest request;
  const ParamReader reader{params};
  CommonParts parts;
  request.error = read_station(reader, request.filter.mac, request.filter.ip);
  if (request.error.empty()) request.error = read_common(params, parts);
  if (const auto kind = reader.get("kind")) request.filter.kind = std::string(*kind);
  request.filter.since = parts.since;
  request.filter.until = parts.until;
  request.filter.offset = parts.offset;
  request.filter.limit = parts.per;
  request.format = parts.format;
  request.page = parts.page;
  request.per = parts.per;
  return request;
}

// A field with a comma, quote, CR or LF is wrapped in quotes with each inner quote doubled, e.g.
// a"b becomes "a""b"; any other field passes unchanged.
std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string field = "\"";
  for (const char c : text) {
    if (c == '"') field += '"';
    field += c;
  }
  return field + '"';
}

// Marks each hour of the strip window in which some holding was held, after clamping the holding
// to the window.
HourStrip hours_seen(const std::vector<HistoryHolding>& holdings, std::int64_t first_day) {
  HourStrip seen{};
  const std::int64_t end = first_day + static_cast<std::int64_t>(kStripDays) * kDaySeconds;
  for (const HistoryHolding& h : holdings) {
    const std::int64_t from = std::max(h.first_seen, first_day);
    // end - 1 is the last second of the window, so a holding running past it still marks the last
    // hour without indexing beyond the strip.
    const std::int64_t to = std::min(h.last_seen, end - 1);
    if (from > to) continue;
    // Worked: first_seen = first_day + 3500 and last_seen = first_day + 7300 give hours 0 through
    // 2, both ends inclusive.
    for (std::int64_t hour = (from - first_day) / kHourSeconds;
         hour <= (to - first_day) / kHourSeconds; ++hour) {
      seen[static_cast<std::size_t>(hour)] = true;
    }
  }
  return seen;
}

// stations and clock are held by reference and must outlive this object; history may be null,
// meaning no store.
HistoryPages::HistoryPages(StationSource& stations, const platform::Clock& clock,
                           std::shared_ptr<const HistorySource> history)
    : stations_(stations), clock_(clock), history_(std::move(history)) {}

// Swaps the store under mutex_; requests already running keep the store they took through
// history().
void HistoryPages::set_history(std::shared_ptr<const HistorySource> history) {
  std::scoped_lock lock(mutex_);
  history_ = std::move(history);
}

// Returns a copy of the shared pointer taken under the lock, so a request holds its store for its
// whole answer.
std::shared_ptr<const HistorySource> HistoryPages::history() const {
  std::scoped_lock lock(mutex_);
  return history_;
}

// Returns false and leaves the response untouched for a path that is not its own or a method other
// than GET and HEAD, so the caller may try other handlers.
bool HistoryPages::Handle(const WebRequest& request, WebResponse& response) {
  const std::string& path = request.path;
  const bool api = path == "/api/history" || path == "/api/events";
  const bool page = path == "/history" || path == "/station";
  if ((!api && !page) || !is_read(request)) return false;
  auto source = history();
  // A store that reports itself unavailable counts as no store: the API answers 404 and the pages
  // say history is off.
  if (source && !source->Available()) source = nullptr;
  // Clears anything an earlier handler put into the response.
  response = WebResponse();
  if (api && !source) {
    answer_text(response, 404, kHistoryOff);
  } else if (path == "/api/history") {
    // source is not null here, because the 404 branch above takes every API request without a
    // store.
    answer_holdings(source, request, response);
  } else if (path == "/api/events") {
    answer_events(source, request, response);
  } else {
    unsigned status = 200;
    response.body = path == "/history" ? history_page(source.get(), request.params, status)
                                       : station_page(source.get(), request.params, status);
    response.status = status;
    response.content_type = "text/html; charset=UTF-8";
  }
  // For HEAD the body is built as for GET, and its size is announced as the length.
  if (request.method == "HEAD") {
    response.head_only = true;
    response.file_bytes = response.body.size();
  }
  // Made from the store of the moment.
  response.headers.emplace_back("Cache-Control", "no-store");
  response.answered = true;
  return true;
}

void HistoryPages::answer_holdings(const std::shared_ptr<const HistorySource>& source,
                                   const WebRequest& request, WebResponse& response) {
  const HoldingsRequest parsed = parse_holdings_request(request.params);
  if (!parsed.error.empty()) return answer_text(response, 400, parsed.error);
  // CSV and NDJSON stream; only JSON is built here in full, as one page by the request's page and
  // per.
  if (parsed.format != ExportFormat::kJson) {
    return answer_export<HistoryHolding, HoldingFilter>(
        response, source, parsed.filter, parsed.format, &HistorySource::Holdings, holding_csv,
        ndjson_holding, kHoldingsCsvHeader, "history");
  }
  Json holdings = Json::array();
  for (const HistoryHolding& h : source->Holdings(parsed.filter)) {
    holdings.push_back(holding_json(h));
  }
  Json body = Json::object();
  // With a MAC, the JSON also carries when that MAC was first seen (null if never) and the names
  // seen for it.
  if (!parsed.filter.mac.empty()) {
    body["mac"] = parsed.filter.mac;
    const auto first = source->FirstSeen(parsed.filter.mac);
    body["first_seen"] = first ? time_json(*first) : Json(nullptr);
    Json names = Json::array();
    for (const HistoryName& n : source->Names(parsed.filter.mac)) {
      names.push_back(Json{{"source", n.source},
                           {"name", n.name},
                           {"first_seen", time_json(n.first_seen)},
                           {"last_seen", time_json(n.last_seen)}});
    }
    body["names"] = std::move(names);
  }
  // page and per are echoed back, so a client can ask for the next page.
  body["page"] = parsed.page;
  body["per"] = parsed.per;
  body["holdings"] = std::move(holdings);
  response.status = 200;
  response.content_type = "application/json";
  response.body = dump(body);
}

void HistoryPages::answer_events(const std::shared_ptr<const HistorySource>& source,
                                 const WebRequest& request, WebResponse& response) {
  const EventsRequest parsed = parse_events_request(request.params);
  if (!parsed.error.empty()) return answer_text(response, 400, parsed.error);
  if (parsed.format != ExportFormat::kJson) {
    return answer_export<HistoryEvent, EventFilter>(response, source, parsed.filter, parsed.format,
                                                    &HistorySource::Events, event_csv, ndjson_event,
                                                    kEventsCsvHeader, "events");
  }
  Json events = Json::array();
  for (const HistoryEvent& e : source->Events(parsed.filter)) events.push_back(event_json(e));
  // Same page and per layout as the holdings answer, without the station facts.
  const Json body{{"page", parsed.page}, {"per", parsed.per}, {"events", std::move(events)}};
  response.status = 200;
  response.content_type = "application/json";
  response.body = dump(body);
}

// The search form keeps what was typed. With q set and a store present, the page shows that
// station's holdings, then the day chart and the newest events. status turns 400 on a bad look-up,
// and the page is still returned.
std::string HistoryPages::history_page(const HistorySource* source, const QueryParams& params,
                                       unsigned& status) {
  const ParamReader reader{params};
  const std::string q(reader.get("q").value_or(""));
  const std::string at(reader.get("at").value_or(""));
  std::string page = page_start("Hostwarden history", stations_.Heading(),
                                "History as of " + stations_.NowText()) +
                     "<form class=\"search\" method=\"get\" action=\"/history\">"
                     "<input type=\"search\" name=\"q\" placeholder=\"IP address or MAC\" "
                     "value=\"" +
                     escape_html(q) +
                     "\"> <input type=\"text\" name=\"at\" size=\"34\" "
                     "placeholder=\"at 2026-12-01T14:00Z (UTC), empty for all\" value=\"" +
                     escape_html(at) + "\"> <button type=\"submit\">Look up</button></form>\n";
  if (source == nullptr) {
    return page + "<p class=\"history-off\">" + std::string(kHistoryOff) + "</p>\n" +
           std::string(kPageEnd);
  }
  if (!q.empty()) {
    // The look-up takes the API's parameters: the same checks, the same answer.
    QueryParams api;
    // q goes in as mac when it parses as a MAC and as ip otherwise, so parse_holdings_request
    // checks it the same way the API does.
    api.emplace_back(parse_station_mac(q) ? "mac" : "ip", q);
    for (const auto& [name, value] : params) {
      if (name == "at" || name == "page" || name == "per") api.emplace_back(name, value);
    }
    const HoldingsRequest parsed = parse_holdings_request(api);
    if (!parsed.error.empty()) {
      status = 400;
      // When q itself is valid, the error came from at, page or per and is shown as it is;
      // otherwise the message names q.
      page += "<p class=\"error\">" +
              escape_html(parse_station_mac(q) || parse_station_ip(q)
                              ? parsed.error
                              : "Not an IP address or a MAC: " + q) +
              "</p>\n";
    } else {
      const auto rows = source->Holdings(parsed.filter);
      // The export link carries the station, plus at in Unix seconds, but no page or per, because
      // RowExport reads the whole filter.
      std::string export_link = "/api/history?" +
                                std::string(parsed.filter.mac.empty() ? "ip=" : "mac=") +
                                query_value(q);
      if (parsed.filter.at) export_link += "&at=" + std::to_string(*parsed.filter.at);
      page += "<p class=\"count\">" + std::to_string(rows.size()) +
              (rows.size() == 1 ? " holding" : " holdings") +
              (parsed.filter.at ? " at " + escape_html(time_text(*parsed.filter.at)) : "") +
              (parsed.page > 1 ? ", page " + std::to_string(parsed.page) : "") +
              " &middot; <a href=\"" + escape_html(export_link + "&format=csv") +
              "\">CSV</a> <a href=\"" + escape_html(export_link + "&format=ndjson") +
              "\">NDJSON</a></p>\n" + holdings_table(rows, true);
      // A full page may have more rows behind it, so Older links the next page; a short page ends
      // the list. The at text is passed on as typed.
      if (rows.size() == parsed.per) {
        std::string next = "/history?q=" + query_value(q);
        if (!at.empty()) next += "&at=" + query_value(at);
        next += "&page=" + std::to_string(parsed.page + 1) + "&per=" + std::to_string(parsed.per);
        page += "<nav class=\"pages\"><a href=\"" + escape_html(next) + "\">Older</a></nav>\n";
      }
    }
  }
  const std::int64_t now =
      std::chrono::floor<std::chrono::seconds>(clock_.now()).time_since_epoch().count();
  // Midnight UTC of now, also before 1970: now = 90000 gives today = 86400, and now = -3600 gives
  // (-3600 + 86400) % 86400 = 82800, so today = -86400.
  const std::int64_t today = now - (now % kDaySeconds + kDaySeconds) % kDaySeconds;
  // first_day lies kStripDays - 1 days before today, so the window ends with today.
  const std::int64_t first_day = today - static_cast<std::int64_t>(kStripDays - 1) * kDaySeconds;
  page += "<h2>Stations per day, last 30 days (UTC)</h2>\n" +
          day_chart(source->Days(first_day, today + kDaySeconds), first_day) + "\n";
  EventFilter newest;
  // Only a limit is set, so this lists the newest events of every station.
  newest.limit = kNewestEvents;
  page += "<h2>Newest events</h2>\n" + events_table(source->Events(newest), true);
  return page + std::string(kPageEnd);
}

// Needs a valid mac parameter; otherwise the answer is 400 with the page header and an error. The
// facts come from the live station table, the rest from the store.
std::string HistoryPages::station_page(const HistorySource* source, const QueryParams& params,
                                       unsigned& status) {
  const ParamReader reader{params};
  const std::string given(reader.get("mac").value_or(""));
  const auto mac = parse_station_mac(given);
  // The title shows the normalized MAC when it parses, else the raw text, which page_start
  // escapes.
  std::string page = page_start("Hostwarden station " + (mac ? *mac : given), stations_.Heading(),
                                "Station as of " + stations_.NowText());
  if (!mac) {
    status = 400;
    return page + "<p class=\"error\">Not a MAC: " + escape_html(given) +
           " (use 00A0C9-14C829 or 00:a0:c9:14:c8:29)</p>\n" + std::string(kPageEnd);
  }
  page += "<h2 class=\"mac\">" + escape_html(*mac) + "</h2>\n";
  // The table's own row, found by a search for the MAC and checked whole.
  const auto list = stations_.Stations();
  StationQuery find;
  find.q = *mac;
  find.per = StationQuery::kMaxPerPage;
  const Station* station = nullptr;
  // The search may return other rows than this MAC's own; only a row whose MAC normalizes to the
  // same text is taken.
  for (const Station* s : list->select(find).rows) {
    if (parse_station_mac(s->mac) == mac) station = s;
  }
  page += station != nullptr ? facts_table(*station)
                             : "<p class=\"note\">Not in the station table now.</p>\n";
  if (source == nullptr) {
    return page + "<p class=\"history-off\">" + std::string(kHistoryOff) + "</p>\n" +
           std::string(kPageEnd);
  }
  if (const auto first = source->FirstSeen(*mac)) {
    page += "<p class=\"count\">First seen " + escape_html(time_text(*first)) + "</p>\n";
  }

  const std::int64_t now =
      std::chrono::floor<std::chrono::seconds>(clock_.now()).time_since_epoch().count();
  const std::int64_t today = now - (now % kDaySeconds + kDaySeconds) % kDaySeconds;
  const std::int64_t first_day = today - static_cast<std::int64_t>(kStripDays - 1) * kDaySeconds;
  HoldingFilter recent;
  recent.mac = *mac;
  recent.since = first_day;
  // The last second of today, so the query covers exactly the strip's window.
  recent.until = today + kDaySeconds - 1;
  recent.limit = kExportPageRows;
  std::vector<HistoryHolding> in_strip;
  // Reads pages by before_id until a short page comes back or kStripRows rows are held; kStripRows
  // is 20 pages, so there are at most 20 reads.
  while (in_strip.size() < kStripRows) {
    auto rows = source->Holdings(recent);
    in_strip.insert(in_strip.end(), rows.begin(), rows.end());
    if (rows.size() < recent.limit) break;
    recent.before_id = rows.back().id;
  }
  page += "<h2>Hours seen, last 30 days (UTC)</h2>\n" +
          hour_strip(hours_seen(in_strip, first_day), first_day) + "\n";

  HoldingFilter all;
  all.mac = *mac;
  all.limit = kStationRows;
  // Only kStationRows rows are read; when exactly that many come back, the count notes that the
  // export has them all.
  const auto holdings = source->Holdings(all);
  const std::string export_link = "/api/history?mac=" + query_value(*mac);
  page += "<h2>Addresses held</h2>\n<p class=\"count\">" + std::to_string(holdings.size()) +
          (holdings.size() == 1 ? " holding" : " holdings") +
          (holdings.size() == kStationRows ? " (the newest; the export has them all)" : "") +
          " &middot; <a href=\"" + escape_html(export_link + "&format=csv") +
          "\">CSV</a> <a href=\"" + escape_html(export_link + "&format=ndjson") +
          "\">NDJSON</a></p>\n" + holdings_table(holdings, false);

  page += "<h2>Names</h2>\n" + table_start("names", {"Source", "Name", "First seen", "Last seen"});
  for (const HistoryName& n : source->Names(*mac)) {
    page += "<tr><td>" + escape_html(n.source) + "</td><td class=\"host\">" + escape_html(n.name) +
            "</td>" + time_cell(n.first_seen) + time_cell(n.last_seen) + "</tr>\n";
  }
  page += std::string(kTableEnd);

  EventFilter events;
  events.mac = *mac;
  events.limit = kStationRows;
  // No MAC column here, since every row belongs to this station.
  page += "<h2>Events</h2>\n" + events_table(source->Events(events), false);
  return page + std::string(kPageEnd);
}

}  // namespace hw::web
