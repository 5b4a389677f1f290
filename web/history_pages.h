#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/history_source.h"

namespace hw::platform {
class Clock;
}

namespace hw::web {

struct WebRequest;
struct WebResponse;
class StationSource;

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// A time as a visitor may give it, in seconds since the epoch: Unix seconds ("1796133600"), or
// ISO-8601 in UTC with or without seconds ("2026-12-01T14:00:00Z", "2026-12-01T14:00Z"), the
// "Z" optional (a browser's date-and-time field sends none; every time here is UTC), or a date
// alone (its first second). nullopt for anything else, an impossible date included.
std::optional<std::int64_t> parse_history_time(std::string_view text);

// A MAC in any of its usual forms (00A0C9-14C829, 00:a0:c9:14:c8:29, 00-A0-C9-14-C8-29,
// 00a0.c914.c829, 00A0C914C829), any case, written in the table's form; nullopt for anything
// else.
std::optional<std::string> parse_station_mac(std::string_view text);

// An IPv4 address (dotted) or an IPv6 one, the latter written in RFC 5952 form as the store
// keeps it; nullopt for anything else.
std::optional<std::string> parse_station_ip(std::string_view text);

enum class ExportFormat { kJson, kCsv, kNdjson };

// "/api/history": ip or mac (at least one), at, since, until, page, per and format. page and
// per read as on "/api/stations" (a bad value counts as its default); any other bad value
// leaves error saying which. offset and limit are the page's.
struct HoldingsRequest {
  HoldingFilter filter;
  ExportFormat format = ExportFormat::kJson;
  std::size_t page = 1;
  std::size_t per = 0;
  std::string error;  // empty when the request can be answered
};
HoldingsRequest parse_holdings_request(const QueryParams& params);

// "/api/events": since, until, kind, mac, ip, page, per and format, as above; none required.
struct EventsRequest {
  EventFilter filter;
  ExportFormat format = ExportFormat::kJson;
  std::size_t page = 1;
  std::size_t per = 0;
  std::string error;
};
EventsRequest parse_events_request(const QueryParams& params);

// One field of a CSV line (RFC 4180): quoted, its quotes doubled, when it holds a comma, a
// quote, a carriage return or a line feed.
std::string csv_field(std::string_view text);

// The hours of the 30 days from first_day (its first second) that a station's holdings cover,
// day by day, hour by hour: cell [day * 24 + hour].
inline constexpr std::size_t kStripDays = 30;
using HourStrip = std::array<bool, kStripDays * 24>;
HourStrip hours_seen(const std::vector<HistoryHolding>& holdings, std::int64_t first_day);

// The history pages and their API: "/history" (a look-up form, a chart of the last 30 days and
// the newest events), "/station?mac=" (one station's facts and history), "/api/history" and
// "/api/events" (JSON a page at a time, or with format=csv or ndjson every matching row,
// streamed kExportPageRows at a time as the client reads them). Without a history source, or
// with one not available, the pages say history is off and the API answers 404. Every text is
// escaped. Any thread, several at once.
class HistoryPages {
 public:
  // stations and clock must outlive the pages.
  HistoryPages(StationSource& stations, const platform::Clock& clock,
               std::shared_ptr<const HistorySource> history = nullptr);

  // The store the pages read from now on; null for none. An export under way keeps reading the
  // one it started with, which stays alive until it ends. Any thread.
  void set_history(std::shared_ptr<const HistorySource> history);

  // Answers GET and HEAD of the paths above; leaves anything else unanswered and returns false.
  // Throws what the sources throw (the server answers 500), but for an export under way, which
  // is cut short.
  bool Handle(const WebRequest& request, WebResponse& response);

  // Rows read from the store per page of an export: the most an export holds at once.
  static constexpr std::size_t kExportPageRows = 1000;
  // The newest events on "/history", and the rows "/station" lists at most of each kind.
  static constexpr std::size_t kNewestEvents = 50;
  static constexpr std::size_t kStationRows = 1000;

 private:
  std::shared_ptr<const HistorySource> history() const;
  // A JSON answer, or an export that keeps the source alive while it runs.
  void answer_holdings(const std::shared_ptr<const HistorySource>& source,
                       const WebRequest& request, WebResponse& response);
  void answer_events(const std::shared_ptr<const HistorySource>& source, const WebRequest& request,
                     WebResponse& response);
  std::string history_page(const HistorySource* source, const QueryParams& params,
                           unsigned& status);
  std::string station_page(const HistorySource* source, const QueryParams& params,
                           unsigned& status);

  StationSource& stations_;
  const platform::Clock& clock_;
  // Guards history_, replaced whole.
  mutable std::mutex mutex_;
  std::shared_ptr<const HistorySource> history_;
};

}  // namespace hw::web
