#include "alerts/webhook_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/fakes/eventually.h"
#include "tests/fakes/temp_dir.h"

namespace hw::alerts {
namespace {

using nlohmann::json;

// 2026-12-17 12:34:56 UTC.
constexpr std::chrono::sys_seconds kRaised{std::chrono::seconds(1'797'510'896)};

Alert alert_of(AlertKind kind, std::string text) {
  return {.log_text = std::move(text),
          .syslog_text = {},
          .mail_subject_lead = {},
          .mail_subject_tag = {},
          .mail_body = {},
          .new_host = std::nullopt,
          .kind = kind};
}

Alert new_station_alert() {
  return {.log_text = "new entry added. (3) 00005E-005301 - 10.0.0.7",
          .syslog_text = {},
          .mail_subject_lead = {},
          .mail_subject_tag = " [New Host]",
          .mail_body = {},
          .new_host = std::nullopt,
          .kind = AlertKind::kNewStation,
          .station = {.IP = "10.0.0.7",
                      .MAC = "00005E-005301",
                      .Vendor = "Acme \xFF",  // not UTF-8: replaced, not refused
                      .LastSeen = "12/17/26 12:34:56",
                      .HostName = "pc7"}};
}

TEST(WebhookRequestTest, EachFormatCarriesTheAlert) {
  const Alert link = alert_of(AlertKind::kLink, "Connection Lost: eth0");
  struct Case {
    const char* name;
    WebhookFormat format;
    Alert alert;
    const char* content_type;
    const char* title;
    std::string body;  // JSON texts are compared parsed
  } cases[] = {
      {"json, new station", WebhookFormat::kJson, new_station_alert(), "application/json", "",
       R"({"event": "new_station", "mac": "00005E-005301", "ip": "10.0.0.7", "name": "pc7",
           "vendor": "Acme \ufffd", "time": "2026-12-17T12:34:56Z",
           "text": "new entry added. (3) 00005E-005301 - 10.0.0.7"})"},
      {"json, no station: empty fields", WebhookFormat::kJson, link, "application/json", "",
       R"({"event": "link", "mac": "", "ip": "", "name": "", "vendor": "",
           "time": "2026-12-17T12:34:56Z", "text": "Connection Lost: eth0"})"},
      {"ntfy", WebhookFormat::kNtfy, new_station_alert(), "text/plain; charset=utf-8",
       "Hostwarden@watch [New Host]", "new entry added. (3) 00005E-005301 - 10.0.0.7"},
      {"slack", WebhookFormat::kSlack, link, "application/json", "",
       R"({"text": "Hostwarden@watch [New Host]\nConnection Lost: eth0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WebhookRequest request =
        webhook_request(c.format, c.alert, "Hostwarden@watch [New Host]", kRaised);
    EXPECT_EQ(request.content_type, c.content_type);
    EXPECT_EQ(request.title, c.title);
    if (c.format == WebhookFormat::kNtfy) {
      EXPECT_EQ(request.body, c.body);
    } else {
      EXPECT_EQ(json::parse(request.body), json::parse(c.body)) << request.body;
    }
  }
}

TEST(WebhookRequestTest, EveryAlertKindHasItsEventName) {
  const std::pair<AlertKind, const char*> kinds[] = {
      {AlertKind::kNewStation, "new_station"},
      {AlertKind::kAddressConflict, "address_conflict"},
      {AlertKind::kAddressSweep, "address_sweep"},
      {AlertKind::kNotice, "notice"},
      {AlertKind::kLink, "link"}};
  for (const auto& [kind, name] : kinds) {
    const Alert alert = alert_of(kind, "x");
    EXPECT_EQ(json::parse(webhook_request(WebhookFormat::kJson, alert, "", kRaised).body)["event"],
              name);
  }
}

TEST(WebhookRequestTest, ADigestListsItsStationsInEachFormat) {
  setenv("TZ", "UTC", 1);
  tzset();
  frames::tentry station = new_station_alert().station;
  station.Vendor = "Acme";
  const Digest digest{.minute = std::chrono::floor<std::chrono::minutes>(kRaised),
                      .stations = {station},
                      .more = 2};
  const WebhookRequest as_json = webhook_digest_request(WebhookFormat::kJson, digest, "S");
  EXPECT_EQ(as_json.content_type, "application/json");
  EXPECT_EQ(json::parse(as_json.body), json::parse(R"({"event": "digest", "count": 3, "more": 2,
      "stations": [{"mac": "00005E-005301", "ip": "10.0.0.7", "name": "pc7",
                    "vendor": "Acme", "last_seen": "12/17/26 12:34:56"}]})"));

  const WebhookRequest as_ntfy = webhook_digest_request(WebhookFormat::kNtfy, digest, "S");
  EXPECT_EQ(as_ntfy.title, "S");
  EXPECT_EQ(as_ntfy.body, digest_text(digest, "\n"));
  EXPECT_NE(as_ntfy.body.find("\n00005E-005301 10.0.0.7 "), std::string::npos);
  EXPECT_TRUE(as_ntfy.body.ends_with("\n... and 2 more"));

  const WebhookRequest as_slack = webhook_digest_request(WebhookFormat::kSlack, digest, "S");
  const json slack_body = {{"text", "S\n" + digest_text(digest, "\n")}};
  EXPECT_EQ(json::parse(as_slack.body), slack_body);
}

TEST(WebhookSettingsTest, RefusesBadUrlsAndHeadersNamingTheItem) {
  struct Case {
    const char* value;
    bool header;          // the value is for webhook/header, not webhook/url
    const char* problem;  // nullptr: accepted
  } cases[] = {
      {"http://10.0.0.2:8080/hook", false, nullptr},
      {"https://ntfy.sh/hostwarden", false, nullptr},
      {"HTTPS://hooks.slack.com/services/T0/B0/x", false, nullptr},
      // A refused address shows its scheme and host at most: its path may be the hook's secret.
      {"ftp://10.0.0.2/x", false, "webhook/url: 'ftp://10.0.0.2' is not an http or https URL"},
      {"htps://hooks.slack.com/services/T0/B0/SECRET", false,
       "webhook/url: 'htps://hooks.slack.com' is not an http or https URL"},
      {"10.0.0.2/hook", false, "webhook/url: not a valid URL"},
      {"https://hooks.example/a b/SECRET", false, "webhook/url: not a valid URL"},
      {"", false, "webhook/url: empty"},
      {"https://bob:secret@example.org/x", false,
       "webhook/url: a user or password in the URL is refused; use webhook/header"},
      {"https://bob@example.org/x", false,
       "webhook/url: a user or password in the URL is refused; use webhook/header"},
      {"", true, nullptr},
      {"Authorization: Bearer tk_123", true, nullptr},
      {"X-Token:abc", true, nullptr},
      {"Authorization: Bearer a\r\nX-Evil: 1", true, "webhook/header: a line break is refused"},
      {"Bearer tk_123", true, "webhook/header: not a 'Name: value' line"},
      {": tk_123", true, "webhook/header: not a 'Name: value' line"},
      {"Bad Name: tk_123", true, "webhook/header: not a 'Name: value' line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto problem = c.header ? webhook_header_problem(c.value) : webhook_url_problem(c.value);
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem) << *problem;
    } else {
      EXPECT_EQ(problem.value_or("accepted"), c.problem);
    }
  }
}

TEST(WebhookSettingsTest, KnowsThreeFormatsInAnyCase) {
  EXPECT_EQ(parse_webhook_format("json"), WebhookFormat::kJson);
  EXPECT_EQ(parse_webhook_format("NTFY"), WebhookFormat::kNtfy);
  EXPECT_EQ(parse_webhook_format("Slack"), WebhookFormat::kSlack);
  EXPECT_FALSE(parse_webhook_format("xml"));
  EXPECT_FALSE(parse_webhook_format(""));
}

// A loopback listener. With an answer, a thread accepts one connection, reads one request
// (headers, then Content-Length bytes) into request() and sends the answer; without one it
// never accepts, so a client's request waits in the kernel's backlog and is never answered.
class LoopbackReceiver {
 public:
  explicit LoopbackReceiver(std::string answer = {}) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    if (!answer.empty()) {
      thread_ = std::jthread([this, answer = std::move(answer)] { answer_one(answer); });
    }
  }
  LoopbackReceiver(const LoopbackReceiver&) = delete;
  LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;
  ~LoopbackReceiver() {
    shutdown(listener_, SHUT_RDWR);  // ends an accept still waiting
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  std::uint16_t port() const { return port_; }
  // Once the answer has gone.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void answer_one(const std::string& answer) {
    const int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    char buffer[4096];
    std::size_t wanted = std::string::npos;
    while (request_.size() < wanted) {
      const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(n));
      const std::size_t end = request_.find("\r\n\r\n");
      const std::size_t length = request_.find("Content-Length: ");
      if (end != std::string::npos && length != std::string::npos) {
        wanted = end + 4 + std::stoul(request_.substr(length + 16));
      }
    }
    (void)send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);  // the client decides
    close(connection);
  }

  int listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port_ = 0;
  std::string request_;
  std::jthread thread_;
};

class WebhookChannelTest : public ::testing::Test {
 protected:
  std::string log() const { return dir_.read("log.txt"); }

  fakes::TempDir dir_;
  ActivityLog log_{dir_.path() / "log.txt"};
};

TEST_F(WebhookChannelTest, PostsTheRequestAndCountsTheAnswer) {
  struct Case {
    const char* name;
    const char* answer;
    std::uint64_t sent, failed;
    const char* line;  // the log line it leaves, if any
  } cases[] = {
      {"204 is taken", "HTTP/1.1 204 No Content\r\n\r\n", 1, 0, nullptr},
      {"500 fails", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", 0, 1,
       ":webhook failed: HTTP 500\r\n"},
      {"a redirect is not followed", "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", 0, 1,
       ":webhook failed: HTTP 302\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() / "log.txt");
    LoopbackReceiver receiver(c.answer);
    ASSERT_NE(receiver.port(), 0);
    WebhookChannel channel(log_);
    channel.StartPost({.url = receiver.url(), .header = "Authorization: Bearer tk-77"},
                      {.content_type = "text/plain; charset=utf-8",
                       .title = "Hostwarden@watch [New Host]",
                       .body = "new entry added."});
    const std::string request = receiver.request();
    EXPECT_TRUE(request.starts_with("POST /hook HTTP/1.1\r\n")) << request;
    for (const char* line :
         {"\r\nContent-Type: text/plain; charset=utf-8\r\n",
          "\r\nTitle: Hostwarden@watch [New Host]\r\n", "\r\nAuthorization: Bearer tk-77\r\n"}) {
      EXPECT_NE(request.find(line), std::string::npos) << line << request;
    }
    EXPECT_TRUE(request.ends_with("\r\n\r\nnew entry added.")) << request;
    EXPECT_TRUE(
        fakes::eventually([&] { return channel.counts().sent + channel.counts().failed == 1; }));
    EXPECT_EQ(channel.counts().sent, c.sent);
    EXPECT_EQ(channel.counts().failed, c.failed);
    if (c.line != nullptr) {
      EXPECT_TRUE(fakes::eventually([&] { return log().find(c.line) != std::string::npos; }))
          << log();
    }
    EXPECT_EQ(log().find("tk-77"), std::string::npos) << "the header's value is never logged";
  }
}

// A receiver that never answers: one post under way, one waiting, the third refused and
// reported; the stop gives up on the two, and the one under way ends at its time limit.
TEST_F(WebhookChannelTest, AStalledReceiverIsBoundedRefusedAndGivenUpAtStop) {
  LoopbackReceiver silent;
  ASSERT_NE(silent.port(), 0);
  WebhookChannel channel(log_, kWebhookConnectTimeout, std::chrono::seconds(2),
                         {.running = 1, .waiting = 1}, std::chrono::milliseconds(20));
  for (int i = 0; i < 3; ++i) {
    channel.StartPost({.url = silent.url(), .header = {}},
                      {.content_type = "application/json", .title = {}, .body = "{}"});
  }
  EXPECT_EQ(channel.counts().refused, 1u);
  EXPECT_TRUE(fakes::eventually([&] {
    return log().find(":1 webhook posts not sent: too many at once\r\n") != std::string::npos;
  })) << log();
  EXPECT_EQ(channel.Finish(std::chrono::steady_clock::now()), 2u);
  EXPECT_NE(log().find(":2 webhook posts not sent: stopping\r\n"), std::string::npos) << log();
  EXPECT_TRUE(fakes::eventually([&] {
    return log().find(":webhook failed: Timeout was reached\r\n") != std::string::npos;
  })) << log();
  EXPECT_EQ(channel.counts().failed, 1u);
}

}  // namespace
}  // namespace hw::alerts
