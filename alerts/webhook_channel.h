#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "alerts/activity_log.h"
#include "alerts/alert_digest.h"
#include "alerts/alert_router.h"
#include "alerts/delivery_counts.h"
#include "platform/bounded_workers.h"

namespace hw::alerts {

// A post that could not be made or that the receiver did not take; what() is the reason:
// "HTTP " + the status, or libcurl's text for the failure ("Timeout was reached").
class WebhookError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// For the TCP (and TLS) connection alone; a receiver on the LAN or the Internet answers a
// handshake in well under a second.
inline constexpr std::chrono::milliseconds kWebhookConnectTimeout{3'000};
// For the whole request, connection included: receivers answer at once, so a post still open
// after this has a receiver that stalled, and its worker is needed for the next.
inline constexpr std::chrono::milliseconds kWebhookTimeLimit{10'000};

// One request's content: its body, Content-Type and, for ntfy, the Title header.
struct WebhookRequest {
  std::string content_type;
  std::string title;  // empty: no Title header
  std::string body;
};

// Where posts go: an http or https URL and an optional extra header line ("Name: value").
struct WebhookTarget {
  std::string url;
  std::string header;
};

// The request for one alert. title is the alert's mail subject; time is when it was raised,
// written ISO-8601 UTC ("2026-12-17T12:34:56Z") in the JSON format's "time".
WebhookRequest webhook_request(WebhookFormat format, const Alert& alert, std::string_view title,
                               std::chrono::system_clock::time_point time);
// The request for one digest; title is the new-station subject with " [Digest]".
WebhookRequest webhook_digest_request(WebhookFormat format, const Digest& digest,
                                      std::string_view title);

// What is wrong with a webhook/url, webhook/header or webhook/format value, as a text naming
// the item, or nullopt when it is good. The URL is read by libcurl's URL parser: it must be
// http or https with a host, without a user or password; the message shows at most a refused
// URL's scheme and host, since its path may be a hook's secret. The header must be one
// "Name: value" line; the message never repeats its value.
std::optional<std::string> webhook_url_problem(std::string_view url);
std::optional<std::string> webhook_header_problem(std::string_view header);
// "json", "ntfy" or "slack" in any case; nullopt otherwise.
std::optional<WebhookFormat> parse_webhook_format(std::string_view text);

// Posts one request to the target and waits for the answer, at most time_limit (connect_timeout
// for the connection). Redirects are not followed; HTTPS certificates are checked against the
// system's store. Throws WebhookError unless the answer is a 2xx status.
void PostWebhook(const WebhookTarget& target, const WebhookRequest& request,
                 std::chrono::milliseconds connect_timeout = kWebhookConnectTimeout,
                 std::chrono::milliseconds time_limit = kWebhookTimeLimit);

// Starts webhook posts. Implementations: WebhookChannel, and a recording fake for tests.
class WebhookSender {
 public:
  virtual ~WebhookSender() = default;
  // Posts on a worker and returns at once; a failed post is logged there. Throws when the
  // worker cannot be started.
  virtual void StartPost(WebhookTarget target, WebhookRequest request) = 0;
};

// Posts at once, and waiting behind them; bounded like mail, for the same reasons.
inline constexpr std::size_t kMaxWebhookPosts = 4;
inline constexpr std::size_t kMaxQueuedWebhookPosts = 1000;

// The webhook channel: one HTTP request per post on at most kMaxWebhookPosts detached workers,
// kMaxQueuedWebhookPosts waiting. A failure is logged as "webhook failed: " + the reason. A post
// beyond the bound is counted and, while the count is non-zero, logged once a minute as
// "N webhook posts not sent: too many at once". The header's value is never logged. Any thread.
class WebhookChannel final : public WebhookSender {
 public:
  // The time-outs, limits and report_interval are for tests only.
  explicit WebhookChannel(
      ActivityLog log, std::chrono::milliseconds connect_timeout = kWebhookConnectTimeout,
      std::chrono::milliseconds time_limit = kWebhookTimeLimit,
      platform::WorkerLimits limits = {.running = kMaxWebhookPosts,
                                       .waiting = kMaxQueuedWebhookPosts},
      std::chrono::milliseconds report_interval = platform::BoundedWorkers::kReportInterval);

  void StartPost(WebhookTarget target, WebhookRequest request) override;

  // At stop: gives the posts waiting and under way until the deadline; those left then are
  // counted as "N webhook posts not sent: stopping". Returns that count.
  std::size_t Finish(std::chrono::steady_clock::time_point deadline);

  // Posts answered with 2xx, posts that failed, posts refused by the full queue.
  const DeliveryCounts& counts() const { return *counts_; }

 private:
  ActivityLog log_;
  std::shared_ptr<DeliveryCounts> counts_ = std::make_shared<DeliveryCounts>();
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds time_limit_;
  platform::BoundedWorkers workers_;
};

}  // namespace hw::alerts
