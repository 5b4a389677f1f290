#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/station_list.h"
#include "web/status_pages.h"

namespace hw::web {

struct WebRequest;
struct WebResponse;

// What the station page and the JSON interface read of the running service; the service
// implements it. Any thread, several requests at once.
class StationSource {
 public:
  virtual ~StationSource() = default;

  // The table as of now; the same list as long as the table has not changed. Never null.
  virtual std::shared_ptr<const StationList> Stations() = 0;
  // The addresses in conflict now (empty when conflicts are not watched). Never throws.
  virtual std::vector<ConflictLine> Conflicts() = 0;
  // The page's heading ("Hostwarden" and the version) and the time of now in the log's form.
  virtual std::string Heading() const = 0;
  virtual std::string NowText() const = 0;
  // The figures of the "/speed" page. Throws when a figure cannot be had.
  virtual SpeedFigures Speed() = 0;
};

// Whether an Accept header ranks text/html above application/xml and text/xml (by q-value, a
// missing q counting 1; a tie goes to the XML): what every browser sends.
bool prefers_html(std::string_view accept);

// A time as "/api/stations" writes it: ISO-8601 UTC to the second ("2026-12-01T14:00:00Z");
// nullopt when the system cannot break it down.
std::optional<std::string> utc_text(std::chrono::system_clock::time_point when);

// A query value with everything but the unreserved characters percent-encoded, so that a
// station's text or a search can neither end the value nor the attribute holding it.
std::string query_value(std::string_view text);

// The station page: the table as an HTML page made here, with the query's rows, links to sort
// and to the other pages, the "(D)" mark, a conflict badge and a randomized-address badge.
// Every text is escaped.
std::string BuildStationPage(const StationList& list, const StationQuery& query,
                             const std::vector<ConflictLine>& conflicts, std::string_view heading,
                             std::string_view now_text);

// The body of "/api/stations" and "/api/status" (JSON).
std::string BuildStationsJson(const StationList& list, const StationQuery& query,
                              const std::vector<ConflictLine>& conflicts);
std::string BuildStatusJson(const SpeedFigures& figures);

// Answers "/" (when prefers_html, GET or HEAD), "/api/stations" and "/api/status". A page is
// made once for each copy of the table, conflict list, query and second of the clock, and kept:
// a crowd asking for the same page costs one page, not one each. Any thread, several at once.
class StationPages {
 public:
  explicit StationPages(StationSource& source) : source_(source) {}

  // Leaves anything else unanswered and returns false. Throws what the source throws.
  bool Handle(const WebRequest& request, WebResponse& response);

  // Bodies kept at most; past either, all are let go and the next are made afresh.
  static constexpr std::size_t kMaxKept = 64;
  static constexpr std::size_t kMaxKeptBytes = 16 << 20;

 private:
  std::shared_ptr<const std::string> body(bool page, const StationQuery& query);

  StationSource& source_;
  // Guards what follows: the bodies and what they were made from.
  std::mutex mutex_;
  std::shared_ptr<const StationList> list_;
  std::vector<ConflictLine> conflicts_;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> kept_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace hw::web
