#pragma once

#include <memory>
#include <string>
#include <string_view>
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

// The station page: the table as an HTML page made here, with the query's rows, links to sort
// and to the other pages, the "(D)" mark and a conflict badge. Every text is escaped.
std::string BuildStationPage(const StationList& list, const StationQuery& query,
                             const std::vector<ConflictLine>& conflicts, std::string_view heading,
                             std::string_view now_text);

// The body of "/api/stations" and "/api/status" (JSON).
std::string BuildStationsJson(const StationList& list, const StationQuery& query,
                              const std::vector<ConflictLine>& conflicts);
std::string BuildStatusJson(const SpeedFigures& figures);

// Answers "/" (when prefers_html), "/api/stations" and "/api/status"; leaves anything else
// unanswered and returns false. Throws what the source throws.
bool HandleStationRequest(StationSource& source, const WebRequest& request, WebResponse& response);

}  // namespace hw::web
