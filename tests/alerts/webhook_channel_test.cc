#include "alerts/webhook_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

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
      {"ftp://10.0.0.2/x", false, "webhook/url: 'ftp://10.0.0.2/x' is not an http or https URL"},
      {"10.0.0.2/hook", false, "webhook/url: '10.0.0.2/hook' is not a valid URL"},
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

}  // namespace
}  // namespace hw::alerts
