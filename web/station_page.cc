/*
 * Renders the station list as an HTML page or as JSON, and the service figures as status JSON,
 * choosing by path and Accept header which one a request gets. StationPages::Handle takes "/" only
 * when the client prefers HTML over XML, and also takes "/api/stations" and "/api/status". Station
 * bodies come from body, which takes the current list and conflicts from source_ and keeps
 * finished bodies keyed by query. The page and JSON builders both get their rows from
 * StationList::select. Both mark a row in conflict only when its bare address is listed and its
 * MAC is one of that conflict's two. Header links, hidden form fields and the page bar are all
 * made from one shown query, so they carry the same sort, per and search.
 */
#include "web/station_page.h"

#include <time.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "platform/time_text.h"
#include "web/file_server.h"

namespace hw::web {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kRandomizedBadge =
    "<span class=\"randomized\" title=\"Locally administered address, most likely randomized by "
    "the device\">randomized</span>";

struct Column {
  std::string_view title;
  StationSort sort;
  std::string_view key;  // the old page's data-key, which style.css styles
};
// Columns in table order: each header links to its sort, and its data-key is written on the th.
constexpr Column kColumns[] = {
    {"MAC", StationSort::kMac, "mac"},
    {"Vendor", StationSort::kVendor, "vendor"},
    {"IP", StationSort::kIp, "ip"},
    {"Host name", StationSort::kName, "host"},
    {"Last seen", StationSort::kSeen, "seen"},
};

// The link to the station page for a query; defaults are left out.
std::string page_link(const StationQuery& q) {
  // Each present part ends with '&'. pop_back then removes the last '&', or the '?' when every
  // part is the default, so the default query links to "/". For example, q "tv", kIp descending
  // and page 2 give "/?q=tv&sort=-ip&page=2", which escape_html turns into
  // "/?q=tv&amp;sort=-ip&amp;page=2".
  std::string link = "/?";
  if (!q.q.empty()) link += "q=" + query_value(q.q) + "&";
  if (const std::string sort = sort_text(q.sort, q.descending); !sort.empty()) {
    link += "sort=" + query_value(sort) + "&";
  }
  if (q.page != 1) link += "page=" + std::to_string(q.page) + "&";
  if (q.per != StationQuery::kDefaultPerPage) link += "per=" + std::to_string(q.per) + "&";
  link.pop_back();
  return escape_html(link);
}

// The conflicts by address; where an address is listed twice, the first (the latest) counts.
std::unordered_map<std::string_view, const ConflictLine*> by_address(
    const std::vector<ConflictLine>& conflicts) {
  std::unordered_map<std::string_view, const ConflictLine*> map;
  // emplace leaves an existing key alone, so a later line for the same address does not replace
  // the earlier one. The map holds views and pointers into conflicts, which must outlive it.
  for (const ConflictLine& c : conflicts) map.emplace(c.ip, &c);
  return map;
}

// The conflict this station is a party to, if any.
const ConflictLine* conflict_of(
    const std::unordered_map<std::string_view, const ConflictLine*>& conflicts,
    const std::string& bare_ip, const Station& station) {
  const auto found = conflicts.find(bare_ip);
  if (found == conflicts.end()) return nullptr;
  const ConflictLine& c = *found->second;
  // A listed address is not enough: the station's MAC must be the conflict's old or new one, so a
  // third station holding that address is not marked.
  return station.mac == c.old_mac || station.mac == c.new_mac ? &c : nullptr;
}

// The address with the "(D)" mark shown as the old page showed it.
std::string address_cell(std::string_view ip) {
  std::string cell;
  for (std::size_t i = 0; i < ip.size();) {
    const std::size_t mark = ip.find("(D)", i);
    if (mark == std::string_view::npos) {
      cell += escape_html(ip.substr(i));
      break;
    }
    cell += escape_html(ip.substr(i, mark - i));
    cell += "<span class=\"changed\" title=\"Address changed\">(D)</span>";
    i = mark + 3;
  }
  return cell;
}

// The station's IPv6 addresses below its IPv4 one: the newest, and how many more, listed in
// its title.
std::string ipv6_lines(const Station& s) {
  if (s.ipv6.empty()) return {};
  std::string lines = "<br><span class=\"ipv6\"";
  // The title lists every address with its last-seen text, one per line, and only when there is
  // more than one. The cell shows the first address, which Station keeps as the most recent, plus
  // "+N" for the rest, as in "fe80::1 +2".
  if (s.ipv6.size() > 1) {
    std::string all;
    for (const Station::Ipv6Address& a : s.ipv6) {
      if (!all.empty()) all += '\n';
      all += a.address + " (" + a.last_seen + ")";
    }
    lines += " title=\"" + escape_html(all) + "\"";
  }
  lines += ">" + escape_html(s.ipv6.front().address);
  if (s.ipv6.size() > 1) lines += " +" + std::to_string(s.ipv6.size() - 1);
  return lines + "</span>";
}

// The name in the station's DHCP requests where it is not the name shown, and its vendor class.
std::string dhcp_note(const Station& s) {
  std::string note;
  // A DHCP name equal to the shown host name is not repeated.
  if (!s.dhcp_name.empty() && s.dhcp_name != s.host_name) {
    note += "<br><span class=\"dhcp\" title=\"Name in its DHCP requests\">" +
            escape_html(s.dhcp_name) + "</span>";
  }
  if (!s.vendor_class.empty()) {
    note += "<br><span class=\"dhcp\" title=\"DHCP vendor class\">" + escape_html(s.vendor_class) +
            "</span>";
  }
  return note;
}

Json time_json(std::chrono::system_clock::time_point when) {
  const auto text = utc_text(when);
  // A time utc_text cannot convert gives JSON null, not an empty string.
  return text ? Json(*text) : Json(nullptr);
}

// The q-value of one media range's parameters; 1 when none is given, 0 when unreadable.
double q_value(std::string_view parameters) {
  // Each ';'-separated parameter is trimmed of blanks and tabs, and the first q= (or Q=) decides.
  // "level=1; q=0.5" gives 0.5, "q=abc" or "q=0.5x" gives 0, and no q at all gives 1.
  for (std::size_t at = 0; at < parameters.size();) {
    std::size_t end = parameters.find(';', at);
    if (end == std::string_view::npos) end = parameters.size();
    std::string_view p = parameters.substr(at, end - at);
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      double value = 0;
      const auto [ptr, error] = std::from_chars(p.data() + 2, p.data() + p.size(), value);
      return error == std::errc() && ptr == p.data() + p.size() ? value : 0;
    }
    at = end + 1;
  }
  return 1;
}

bool same_type(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only a is lowered, so b must be given in lower case, as every caller here passes it.
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Letters, digits and - . _ ~ pass as they are. Every other byte becomes %XX in upper-case
    // hex, so a space gives %20 and "a&b" gives "a%26b". The output therefore holds no character
    // that needs HTML escaping.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::optional<std::string> utc_text(std::chrono::system_clock::time_point when) {
  // to_time_t drops the fraction of a second. gmtime_r fails for a time that tm cannot hold, which
  // gives nullopt.
  const time_t seconds = std::chrono::system_clock::to_time_t(when);
  tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return std::nullopt;
  char text[32];
  // strftime returns 0 when the text would not fit the buffer. The form is ISO 8601 in UTC with a
  // Z suffix.
  if (strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) return std::nullopt;
  return std::string(text);
}

bool prefers_html(std::string_view accept) {
  double html = 0;
  double xml = 0;
  // The loop runs while at <= size, so an empty header, or one ending in a comma, still yields a
  // last, empty range, which matches nothing.
  for (std::size_t at = 0; at <= accept.size();) {
    std::size_t end = accept.find(',', at);
    if (end == std::string_view::npos) end = accept.size();
    std::string_view range = accept.substr(at, end - at);
    const std::size_t semicolon = range.find(';');
    std::string_view type = range.substr(0, semicolon);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    // A range without parameters has q 1. Each side keeps the best q among its types.
    const double q = semicolon == std::string_view::npos ? 1 : q_value(range.substr(semicolon + 1));
    if (same_type(type, "text/html")) html = std::max(html, q);
    if (same_type(type, "application/xml") || same_type(type, "text/xml")) xml = std::max(xml, q);
    at = end + 1;
  }
  return html > xml;
}

std::string BuildStationPage(const StationList& list, const StationQuery& query,
                             const std::vector<ConflictLine>& conflicts, std::string_view heading,
                             std::string_view now_text) {
  const StationList::Selection selection = list.select(query);
  const auto conflict_map = by_address(conflicts);
  // Links use the page actually shown, so a request past the last page links onward from page 1.
  StationQuery shown = query;
  shown.page = selection.page;

  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Hostwarden</title>"
      "<link rel=\"stylesheet\" type=\"text/css\" href=\"style.css\"></head>\n"
      "<body class=\"table-page\"><header class=\"top\"><h1>" +
      escape_html(heading) + "</h1><p class=\"saved\">Stations as of " + escape_html(now_text) +
      "</p><nav><a href=\"/history\">History</a> <a href=\"/log\">Log</a> "
      "<a href=\"/config\">Configuration</a> <a href=\"/stats\">Adapter statistics</a> "
      "<a href=\"/speed\">Status</a></nav></header>\n"
      "<main><form class=\"search\" method=\"get\" action=\"/\">"
      "<input type=\"search\" name=\"q\" placeholder=\"MAC, IP, name or vendor\" value=\"" +
      escape_html(query.q) + "\">";
  // The search form carries the current sort and per but no page, so a new search starts at page
  // 1.
  if (const std::string sort = sort_text(query.sort, query.descending); !sort.empty()) {
    page += "<input type=\"hidden\" name=\"sort\" value=\"" + escape_html(sort) + "\">";
  }
  if (query.per != StationQuery::kDefaultPerPage) {
    page += "<input type=\"hidden\" name=\"per\" value=\"" + std::to_string(query.per) + "\">";
  }
  page += " <button type=\"submit\">Search</button></form>\n<p class=\"count\">";
  const std::string total =
      std::to_string(list.size()) + (list.size() == 1 ? " station" : " stations");
  // Gives "12 stations", or with a search "3 of 12 stations match". The page number is added only
  // when there is more than one page.
  page += query.q.empty() ? total : std::to_string(selection.matched) + " of " + total + " match";
  if (selection.pages > 1) {
    page += ", page " + std::to_string(selection.page) + " of " + std::to_string(selection.pages);
  }
  page += "</p>\n";
  if (!conflicts.empty()) {
    page += "<p class=\"conflicts-note\"><a href=\"/conflicts\">" +
            std::to_string(conflicts.size()) + (conflicts.size() == 1 ? " address" : " addresses") +
            " in conflict</a></p>\n";
  }

  // The server marks the conflicts itself; bar.js leaves a table so marked alone.
  page += "<table id=\"hosts\" class=\"hosts\" data-marked=\"conflicts\"><thead><tr>";
  for (const Column& column : kColumns) {
    // A header links to its column's order, and to the reverse when already in it.
    StationQuery link = shown;
    link.sort = column.sort;
    // The header of the column now sorted ascending links to descending; every other header links
    // to ascending. Each header link goes back to page 1.
    link.descending = query.sort == column.sort && !query.descending;
    link.page = 1;
    page += "<th data-key=\"" + std::string(column.key) + "\"";
    if (query.sort == column.sort) {
      page += query.descending ? " aria-sort=\"descending\"" : " aria-sort=\"ascending\"";
    }
    page += "><a href=\"" + page_link(link) + "\">" + std::string(column.title) + "</a></th>";
  }
  page += "<th class=\"actions\">Actions</th></tr></thead>\n<tbody>\n";
  for (const Station* s : selection.rows) {
    // The conflict lookup uses the address without "(D)" and blanks, the form conflict lines are
    // keyed by.
    const std::string bare = bare_address(s->ip).first;
    const ConflictLine* conflict = conflict_of(conflict_map, bare, *s);
    // The MAC is percent-encoded once and used in all four links. query_value's output needs no
    // further HTML escaping.
    const std::string mac = query_value(s->mac);
    page += conflict != nullptr ? "<tr class=\"in-conflict\">" : "<tr>";
    page +=
        "<td class=\"mac\"><a href=\"/station?mac=" + mac + "\">" + escape_html(s->mac) + "</a>";
    if (s->randomized) page += kRandomizedBadge;
    if (s->router)
      page += "<span class=\"fact\" title=\"Sends IPv6 router advertisements\">router</span>";
    if (s->vlan != 0) page += "<span class=\"fact\">VLAN " + std::to_string(s->vlan) + "</span>";
    page += "</td><td>" + escape_html(s->vendor) + "</td><td class=\"ip\">" + address_cell(s->ip);
    page += ipv6_lines(*s);
    if (conflict != nullptr) {
      page += "<a class=\"conflict\" href=\"/conflicts\" title=\"" +
              escape_html(conflict->change + " from " + conflict->old_mac + " to " +
                          conflict->new_mac) +
              "\">conflict</a>";
    }
    page += "</td><td class=\"host\">" + escape_html(s->host_name) + dhcp_note(*s) +
            "</td><td class=\"seen\">" + escape_html(s->last_seen) +
            "</td><td class=\"actions\">"
            "<a href=\"/wakeup?mac=" +
            mac +
            "\" title=\"Send a Wake-on-LAN packet\">wake</a> "
            "<a href=\"/reset?mac=" +
            mac +
            "\" title=\"Forget address, name and time\">reset</a> "
            "<a href=\"/delete?mac=" +
            mac +
            "\" title=\"Remove the station from the table\" class=\"danger\">delete</a>"
            "</td></tr>\n";
  }
  page += "</tbody></table>\n";
  if (selection.pages > 1) {
    page += "<nav class=\"pages\">";
    for (std::size_t p = 1; p <= selection.pages; ++p) {
      // Around the current page, and the first and last: a long table keeps a short line.
      const bool near = p + 3 >= selection.page && p <= selection.page + 3;
      if (p != 1 && p != selection.pages && !near) {
        // Each run of hidden pages gets one ellipsis: before the window at page 2, and after it at
        // page + 4. On page 1 the window reaches page 4, so only the later ellipsis appears.
        if (p == 2 || p == selection.page + 4) page += "&hellip; ";
        continue;
      }
      if (p == selection.page) {
        page += "<strong>" + std::to_string(p) + "</strong> ";
      } else {
        StationQuery link = shown;
        link.page = p;
        page += "<a href=\"" + page_link(link) + "\">" + std::to_string(p) + "</a> ";
      }
    }
    page += "</nav>\n";
  }
  page += "</main><script type=\"text/javascript\" src=\"bar.js\"></script></body></html>\n";
  return page;
}

std::string BuildStationsJson(const StationList& list, const StationQuery& query,
                              const std::vector<ConflictLine>& conflicts) {
  // Rows come from the same select as the HTML page, so both share search, sort and paging.
  const StationList::Selection selection = list.select(query);
  const auto conflict_map = by_address(conflicts);
  Json stations = Json::array();
  for (const Station* s : selection.rows) {
    // The address is reported bare, with the mark as a separate flag. It is moved into the object
    // only after conflict_of has used it.
    auto [ip, changed] = bare_address(s->ip);
    const bool in_conflict = conflict_of(conflict_map, ip, *s) != nullptr;
    // The station's last-seen time comes from the list's parsed seconds. IPv6 times are parsed
    // here, per address, on every call.
    const auto seen = list.seen_time(*s);
    Json station{{"mac", s->mac},           {"ip", std::move(ip)},
                 {"changed", changed},      {"name", s->host_name},
                 {"vendor", s->vendor},     {"last_seen", seen ? time_json(*seen) : Json(nullptr)},
                 {"conflict", in_conflict}, {"randomized", s->randomized}};
    // Only what the station said: a table learned from ARP alone reads as it always has.
    if (!s->dhcp_name.empty()) station["dhcp_name"] = s->dhcp_name;
    if (!s->vendor_class.empty()) station["vendor_class"] = s->vendor_class;
    if (!s->ipv6.empty()) {
      Json addresses = Json::array();
      for (const Station::Ipv6Address& a : s->ipv6) {
        const auto when = platform::parse_time_text(a.last_seen);
        addresses.push_back(
            Json{{"address", a.address}, {"last_seen", when ? time_json(*when) : Json(nullptr)}});
      }
      station["ipv6"] = std::move(addresses);
    }
    if (s->vlan != 0) station["vlan"] = s->vlan;
    if (s->router) station["router"] = true;
    stations.push_back(std::move(station));
  }
  const Json body{{"total", list.size()},
                  {"matched", selection.matched},
                  {"page", selection.page},
                  {"per", std::clamp<std::size_t>(query.per, 1, StationQuery::kMaxPerPage)},
                  {"stations", std::move(stations)}};
  // Texts from the network need not be valid UTF-8: replaced, not refused.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string BuildStatusJson(const SpeedFigures& f) {
  Json captures = Json::array();
  for (const CaptureLoss& c : f.captures) {
    captures.push_back(Json{{"adapter", c.adapter_name},
                            {"received", c.received},
                            {"dropped", c.dropped},
                            {"dropped_by_interface", c.dropped_by_interface}});
  }
  const Json body{{"adapter", f.adapter_name},
                  {"link_speed_bits", f.link_speed},
                  {"system_boot_time", time_json(f.system_boot_time)},
                  {"service_start_time", time_json(f.service_start_time)},
                  {"working_set_bytes", f.working_set_bytes},
                  {"paged_pool_bytes", f.paged_pool_bytes},
                  {"arp_event_count", f.arp_event_count},
                  {"new_host_count", f.new_host_count},
                  {"captures", std::move(captures)},
                  {"refused_events", f.refused_events}};
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool StationPages::Handle(const WebRequest& request, WebResponse& response) {
  // Any other path, or "/" with an Accept that does not prefer HTML, returns false before the
  // response is touched, so another handler may answer.
  const bool page = request.path == "/" && prefers_html(request.accept);
  if (!page && request.path != "/api/stations" && request.path != "/api/status") return false;
  response.status = 200;
  if (request.path == "/api/status") {
    response.content_type = "application/json";
    response.body = BuildStatusJson(source_.Speed());
  } else {
    response.content_type = page ? "text/html; charset=UTF-8" : "application/json";
    // Station bodies are shared strings from body's store, while the status body is built afresh
    // each time.
    response.shared_body = body(page, parse_station_query(request.params));
  }
  if (request.method == "HEAD") {
    response.head_only = true;
    // For HEAD, only the body's size is recorded, whichever of the two fields holds the body.
    response.file_bytes =
        response.shared_body ? response.shared_body->size() : response.body.size();
  }
  // Made from the table of the moment: a cached copy would show stations that are gone.
  response.headers.emplace_back("Cache-Control", "no-store");
  // The answer for "/" depends on Accept, so a cache must key on that header too.
  if (page) response.headers.emplace_back("Vary", "Accept");
  response.answered = true;
  return true;
}

std::shared_ptr<const std::string> StationPages::body(bool page, const StationQuery& query) {
  auto list = source_.Stations();
  auto conflicts = source_.Conflicts();
  // The page shows the time it was made, to the second as the log writes it: a new second, a
  // new page.
  const std::string now = page ? source_.NowText() : std::string();
  // The key holds every query part and, for the page, the seconds text. JSON keys carry no time,
  // so the same query on the same list reuses its body across seconds: sort "-ip" and q "tv" give
  // "json\n\n-ip\n1\n200\ntv".
  std::string key = (page ? "page\n" : "json\n") + now + '\n' +
                    sort_text(query.sort, query.descending) + '\n' + std::to_string(query.page) +
                    '\n' + std::to_string(query.per) + '\n' + query.q;
  {
    std::scoped_lock lock(mutex_);
    // Bodies kept are valid only for the list and conflicts they were made from. After any change,
    // the request falls through to building.
    if (list_ == list && conflicts_ == conflicts) {
      if (const auto found = kept_.find(key); found != kept_.end()) return found->second;
    }
  }
  // Built outside the lock, so a slow page does not hold up other requests. Two requests for the
  // same key may both build.
  auto made = std::make_shared<const std::string>(
      page ? BuildStationPage(*list, query, conflicts, source_.Heading(), now)
           : BuildStationsJson(*list, query, conflicts));
  std::scoped_lock lock(mutex_);
  // Another request may have brought a newer copy meanwhile: its bodies stay, this one is only
  // answered. An older copy's are let go.
  if (list_ != list || conflicts_ != conflicts) {
    // Versions compare table change counts. When the kept list is newer, this body answers only
    // its own request and the store stays as it is.
    if (list_ && list_->version() > list->version()) return made;
    list_ = std::move(list);
    conflicts_ = std::move(conflicts);
    kept_.clear();
    kept_bytes_ = 0;
  }
  // Past kMaxKept bodies, or when this body would push the total past kMaxKeptBytes, the whole
  // store is dropped at once, not one entry.
  if (kept_.size() >= kMaxKept || kept_bytes_ + made->size() > kMaxKeptBytes) {
    kept_.clear();
    kept_bytes_ = 0;
  }
  // emplace fails when another request stored the same key meanwhile. The bytes are counted only
  // on an insert, and this caller still gets its own body.
  if (kept_.emplace(std::move(key), made).second) kept_bytes_ += made->size();
  return made;
}

}  // namespace hw::web
