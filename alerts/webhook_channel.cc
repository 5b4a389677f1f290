/*
 * Turns alerts and digests into webhook requests in one of three formats (JSON, ntfy, Slack),
 * checks the configured URL and extra header, and posts requests through libcurl. StartPost moves
 * the target and request into a task on a bounded pool. The task runs PostThread, which calls the
 * synchronous PostWebhook and turns its outcome into a count and, on failure, a log line. Error
 * texts carry libcurl's short messages, an HTTP status, or the scheme and host only, never the
 * full URL. Finish waits for the pool up to a deadline and logs how many posts were left.
 */
#include "alerts/webhook_channel.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "frames/text_forms.h"

namespace hw::alerts {
namespace {

// Log texts; the two ending texts follow a count, e.g. "2 webhook posts not sent: too many at
// once".
constexpr std::string_view kWebhookFailed = "webhook failed: ";
constexpr std::string_view kPostsRefused = " webhook posts not sent: too many at once";
constexpr std::string_view kPostsStopping = " webhook posts not sent: stopping";

// These deleters let unique_ptr release the easy handle, the header list, the URL handle and
// strings that libcurl allocated.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlText {
  void operator()(char* text) const { curl_free(text); }
};

std::string_view event_name(AlertKind kind) {
  switch (kind) {
    case AlertKind::kNewStation:
      return "new_station";
    case AlertKind::kAddressConflict:
      return "address_conflict";
    case AlertKind::kAddressSweep:
      return "address_sweep";
    case AlertKind::kNotice:
      return "notice";
    case AlertKind::kLink:
      return "link";
  }
  // Reached only for a value outside the listed kinds.
  return "notice";
}

// Produces "YYYY-MM-DDThh:mm:ssZ" in UTC: 20 characters, well within the 32-byte buffer.
std::string iso_utc(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Texts from the network or the table may hold any bytes; JSON needs valid UTF-8.
std::string json_dump(const nlohmann::json& value) {
  // Compact output. Non-ASCII is written as UTF-8 rather than escaped, and invalid UTF-8 is
  // replaced with U+FFFD instead of making dump throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Used on header lines so that a title or the configured header cannot add a header line of its
// own.
std::string without_line_breaks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

// RFC 9110 token characters, those a header name is made of.
bool is_token_char(unsigned char c) {
  // "X-Token" passes; "X Token" fails because a blank is not a token character.
  return std::isalnum(c) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Returning every byte as taken keeps libcurl from ending the transfer with a write error, and the
// answer goes nowhere instead of to standard output.
std::size_t discard_answer(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// The second catch keeps any exception, whatever its type, from leaving the worker thread; each
// failure is counted and logged once.
void PostThread(const WebhookTarget& target, const WebhookRequest& request, const ActivityLog& log,
                DeliveryCounts& counts, std::chrono::milliseconds connect_timeout,
                std::chrono::milliseconds time_limit) {
  try {
    PostWebhook(target, request, connect_timeout, time_limit);
    counts.count(counts.sent);
  } catch (const std::exception& e) {
    counts.count(counts.failed);
    log.WriteLogOrDrop(std::string(kWebhookFailed) + e.what());
  } catch (...) {
    counts.count(counts.failed);
    log.WriteLogOrDrop(std::string(kWebhookFailed) + "unknown failure");
  }
}

// The station's facts beyond ARP, each only when it has it, as /api/stations names them.
nlohmann::json with_facts(nlohmann::json station, const frames::StationFacts& facts) {
  // A fact that is absent stays out of the object entirely rather than appearing empty, e.g. a
  // Vlan of 0 adds no "vlan" key.
  if (!facts.DhcpName.empty()) station["dhcp_name"] = facts.DhcpName;
  if (!facts.VendorClass.empty()) station["vendor_class"] = facts.VendorClass;
  if (!facts.IPv6.empty()) {
    nlohmann::json addresses = nlohmann::json::array();
    for (const frames::Ipv6Seen& seen : facts.IPv6) {
      addresses.push_back(frames::Ipv6ToText(seen.address.data()));
    }
    station["ipv6"] = std::move(addresses);
  }
  if (facts.Vlan != 0) station["vlan"] = facts.Vlan;
  if (facts.Router) station["router"] = true;
  return station;
}

}  // namespace

// JSON carries no title, so no Title header is sent. ntfy sends the title as a header and the log
// text as a plain body. Slack puts the title and the text in one "text" field, separated by a
// newline.
WebhookRequest webhook_request(WebhookFormat format, const Alert& alert, std::string_view title,
                               std::chrono::system_clock::time_point time) {
  switch (format) {
    case WebhookFormat::kJson:
      return {.content_type = "application/json",
              .title = {},
              .body = json_dump(with_facts({{"event", event_name(alert.kind)},
                                            {"mac", alert.station.MAC},
                                            {"ip", alert.station.IP},
                                            {"name", alert.station.HostName},
                                            {"vendor", alert.station.Vendor},
                                            {"time", iso_utc(time)},
                                            {"text", alert.log_text}},
                                           alert.station.Facts))};
    case WebhookFormat::kNtfy:
      return {.content_type = "text/plain; charset=utf-8",
              .title = std::string(title),
              .body = alert.log_text};
    case WebhookFormat::kSlack:
      return {.content_type = "application/json",
              .title = {},
              .body = json_dump({{"text", std::string(title) + "\n" + alert.log_text}})};
  }
  return {};
}

// The same three shapes as a single alert. JSON lists each station with its facts, followed by
// "count" and "more".
WebhookRequest webhook_digest_request(WebhookFormat format, const Digest& digest,
                                      std::string_view title) {
  switch (format) {
    case WebhookFormat::kJson: {
      nlohmann::json stations = nlohmann::json::array();
      for (const frames::tentry& s : digest.stations) {
        stations.push_back(with_facts({{"mac", s.MAC},
                                       {"ip", s.IP},
                                       {"name", s.HostName},
                                       {"vendor", s.Vendor},
                                       {"last_seen", s.LastSeen}},
                                      s.Facts));
      }
      return {.content_type = "application/json",
              .title = {},
              .body = json_dump({{"event", "digest"},
                                 {"count", digest.count()},
                                 {"stations", std::move(stations)},
                                 {"more", digest.more}})};
    }
    case WebhookFormat::kNtfy:
      return {.content_type = "text/plain; charset=utf-8",
              .title = std::string(title),
              .body = digest_text(digest, "\n")};
    case WebhookFormat::kSlack:
      return {.content_type = "application/json",
              .title = {},
              .body = json_dump({{"text", std::string(title) + "\n" + digest_text(digest, "\n")}})};
  }
  return {};
}

// Returns nothing when the URL is usable, otherwise one message. The checks run in order: memory,
// empty, parse, credentials, scheme, host.
std::optional<std::string> webhook_url_problem(std::string_view url) {
  const std::string text(url);
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return "webhook/url: out of memory";
  if (text.empty()) return std::string("webhook/url: empty");
  // No scheme guessing: "example.org/x" is not taken for http. The text itself never goes into
  // a message: a mistyped hook address still holds its secret path.
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::string("webhook/url: not a valid URL");
  }
  // Gives nothing when the part is absent; the string libcurl hands back is freed through owned.
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK || value == nullptr) {
      return std::nullopt;
    }
    std::unique_ptr<char, CurlText> owned(value);
    return std::string(value);
  };
  // Credentials would show in the log and on "/config"; a token belongs in webhook/header.
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) {
    return std::string("webhook/url: a user or password in the URL is refused; use webhook/header");
  }
  const std::optional<std::string> scheme = part(CURLUPART_SCHEME);
  const std::optional<std::string> host = part(CURLUPART_HOST);
  const std::string shown = "'" + scheme.value_or("") + "://" + host.value_or("") + "'";
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return "webhook/url: " + shown + " is not an http or https URL";
  }
  if (!host || host->empty()) return "webhook/url: " + shown + " has no host";
  return std::nullopt;
}

// An empty header means none is sent. Only the name before the first colon is checked; the value
// is free. "Authorization: x" passes, while ": x" and "Bad Name: x" are refused.
std::optional<std::string> webhook_header_problem(std::string_view header) {
  if (header.empty()) return std::nullopt;
  if (header.find_first_of("\r\n") != std::string_view::npos) {
    return std::string("webhook/header: a line break is refused");
  }
  const std::size_t colon = header.find(':');
  const std::string_view name = header.substr(0, colon);
  if (colon == std::string_view::npos || name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); })) {
    return std::string("webhook/header: not a 'Name: value' line");
  }
  return std::nullopt;
}

// Case does not matter: "Slack" gives kSlack; anything else gives nothing.
std::optional<WebhookFormat> parse_webhook_format(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "json") return WebhookFormat::kJson;
  if (lower == "ntfy") return WebhookFormat::kNtfy;
  if (lower == "slack") return WebhookFormat::kSlack;
  return std::nullopt;
}

// Blocks until the transfer ends. It throws WebhookError on a libcurl failure or on any status
// outside 200 to 299.
void PostWebhook(const WebhookTarget& target, const WebhookRequest& request,
                 std::chrono::milliseconds connect_timeout, std::chrono::milliseconds time_limit) {
  // Once per process, before the first transfer.
  static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  // The static runs its initializer once, even if threads race. A failed init is remembered, so
  // every later call throws.
  if (global_init != CURLE_OK) throw WebhookError(curl_easy_strerror(global_init));

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // curl_slist_append returns the list head, which after the first append is the pointer already
  // held. Releasing first keeps reset from freeing the list the head still points into. On NULL
  // the old list stays owned and is freed when the exception unwinds.
  const auto add_header = [&](const std::string& line) {
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) throw WebhookError("out of memory");
    (void)headers.release();  // now owned through the list head
    headers.reset(appended);
  };
  add_header("Content-Type: " + request.content_type);
  if (!request.title.empty()) add_header("Title: " + without_line_breaks(request.title));
  if (!target.header.empty()) add_header(without_line_breaks(target.header));
  add_header("Expect:");  // no 100-continue round trip for a small body

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw WebhookError("cannot create an HTTP client");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // worker threads: no alarm() for time-outs
  // Limits the transfer itself to http and https, beyond what webhook_url_problem checked.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_URL, target.url.c_str());
  // Redirects are not followed, so a 301 ends as "HTTP 301".
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
  // Checks both the peer's certificate and that it matches the host name.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // libcurl does not copy this data, so request.body must outlive curl_easy_perform. The explicit
  // size means the body is not read up to a NUL byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_answer);

  const CURLcode result = curl_easy_perform(c);
  // libcurl's short text: its detailed one may repeat the URL, which could hold a token.
  if (result != CURLE_OK) throw WebhookError(curl_easy_strerror(result));
  // Stays 0 if no response code was received; that case also throws, as "HTTP 0".
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) throw WebhookError("HTTP " + std::to_string(status));
}

// log_ is declared before workers_, so the reporting lambda copies a log that is already built.
WebhookChannel::WebhookChannel(ActivityLog log, std::chrono::milliseconds connect_timeout,
                               std::chrono::milliseconds time_limit, platform::WorkerLimits limits,
                               std::chrono::milliseconds report_interval)
    : log_(std::move(log)),
      connect_timeout_(connect_timeout),
      time_limit_(time_limit),
      workers_(limits, report_interval, [log = log_](std::uint64_t refused) {
        log.WriteLogOrDrop(std::to_string(refused) + std::string(kPostsRefused));
      }) {}

// Target and request are moved into the task. A throwing submit is counted as failed and rethrown,
// and a refusal is counted as refused.
void WebhookChannel::StartPost(WebhookTarget target, WebhookRequest request) {
  bool accepted = false;
  try {
    // A refused post is also counted by the pool, which reports it.
    accepted = workers_.submit(platform::make_task(
        [target = std::move(target), request = std::move(request), log = log_, counts = counts_,
         connect_timeout = connect_timeout_, time_limit = time_limit_]() mutable {
          PostThread(target, request, log, *counts, connect_timeout, time_limit);
        }));
  } catch (...) {
    counts_->count(counts_->failed);
    throw;
  }
  if (!accepted) counts_->count(counts_->refused);
}

std::size_t WebhookChannel::Finish(std::chrono::steady_clock::time_point deadline) {
  const auto unfinished = workers_.finish(deadline);
  // Unlike ScriptChannel::Finish, posts still running at the deadline count too: 2 waiting and 1
  // running give "3 webhook posts not sent: stopping" and a return of 3.
  const std::size_t not_sent = unfinished.waiting + unfinished.running;
  if (not_sent != 0) log_.WriteLogOrDrop(std::to_string(not_sent) + std::string(kPostsStopping));
  return not_sent;
}

}  // namespace hw::alerts
