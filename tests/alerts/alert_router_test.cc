/*
 * Drives AlertRouter against fake syslog, script, mail and webhook senders and a real ActivityLog
 * in a temporary directory, then checks which fakes recorded each alert. The fixture builds one
 * router over those members; tests that need an event sink build a second router over the same
 * fakes. Settings start from all_on, and single switches are turned off per case, so each test
 * shows which AlertSettings field gates which channel. Digest tests call SendEndedDigests or
 * SendHeldDigests afterwards to release what Send held back.
 */
#include "alerts/alert_router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "alerts/activity_log.h"
#include "tests/fakes/fake_channels.h"
#include "tests/fakes/log_texts.h"
#include "tests/fakes/temp_dir.h"

namespace hw::alerts {
namespace {

// One station reused by every alert that names a host; new_station copies it and changes only the
// MAC, so the lines of a digest differ by MAC alone.
const frames::tentry kStation{.IP = "10.0.0.7",
                              .MAC = "00005E-005301",
                              .Vendor = "Acme",
                              .LastSeen = "12/16/26 07:18:35",
                              .HostName = "pc7"};

class AlertRouterTest : public ::testing::Test {
 protected:
  // Every channel is on except the webhook and digests, which tests switch on themselves.
  // mail_subject and the alert's tag join into subjects such as "Hostwarden@watch [New Host]",
  // while program_dir, local_host_name and web_port reappear in script calls and in the link at
  // the mail's end.
  AlertSettings all_on() const {
    return {.syslog = true,
            .syslog_host = "loghost",
            .mail_start = true,
            .mail_server = "mailhost",
            .mail_from = "a@x",
            .mail_to = "b@y, c@z",
            .mail_subject = "Hostwarden@watch",
            .script_new = true,
            .program_dir = "/opt/hw",
            .local_host_name = "watch",
            .web_port = 9090};
  }
  // Log and syslog texts differ so each channel's output can be told apart. Only with new_host set
  // does the alert carry kStation, and the new-host script needs it: the "no new station" case
  // shows no script run without it.
  static Alert alert(bool new_host) {
    Alert a{.log_text = "log text",
            .syslog_text = "syslog text",
            .mail_subject_lead = {},
            .mail_subject_tag = " [New Host]",
            .mail_body = "body",
            .new_host = std::nullopt};
    if (new_host) a.new_host = kStation;
    return a;
  }
  // The alert lines are queued; the reader writes them out first, as a stop does.
  std::vector<std::string> log_texts() const {
    log_.Flush();
    return fakes::log_texts(dir_.read("log.txt"));
  }

  fakes::TempDir dir_;
  ActivityLog log_{dir_.path() / "log.txt"};
  fakes::FakeSyslogSender syslog_;
  fakes::FakeScriptRunner scripts_;
  fakes::FakeMailSender mail_;
  fakes::FakeWebhookSender webhook_;
  // This router is built without an event sink, unlike the one in the sink test; the webhook
  // sender is passed by pointer, the other channels by reference.
  AlertRouter router_{log_, syslog_, scripts_, mail_, &webhook_};
};

// With all_on and a new-host alert, each switched-on channel gets exactly one call. The expected
// mail shows how the router assembles it: the subject is mail_subject plus the alert's tag, and
// the body gains a blank line and a link built from local_host_name and web_port.
TEST_F(AlertRouterTest, EveryChannelTheSettingsSwitchOnCarriesTheAlert) {
  router_.Send(alert(/*new_host=*/true), all_on());

  EXPECT_EQ(log_texts(), std::vector<std::string>{"log text"});
  ASSERT_EQ(syslog_.sent.size(), 1u);
  EXPECT_EQ(syslog_.sent[0], (std::pair<std::string, std::string>{"loghost", "syslog text"}));
  ASSERT_EQ(scripts_.new_host.size(), 1u);
  EXPECT_EQ(scripts_.new_host[0].first, "/opt/hw");
  EXPECT_EQ(scripts_.new_host[0].second.MAC, "00005E-005301");
  EXPECT_EQ(scripts_.new_host[0].second.HostName, "pc7");
  ASSERT_EQ(mail_.started.size(), 1u);
  const auto& [route, mail] = mail_.started[0];
  EXPECT_EQ(route.server, "mailhost");
  EXPECT_EQ(route.from, "a@x");
  EXPECT_EQ(route.to, "b@y, c@z");
  EXPECT_EQ(route.host_name, "watch");
  EXPECT_EQ(mail.Subject, "Hostwarden@watch [New Host]");
  EXPECT_EQ(mail.Body, "body\r\n\r\nAll hosts here http://watch:9090/");
}

TEST_F(AlertRouterTest, SwitchedOffChannelsStayQuiet) {
  struct Case {
    const char* name;
    bool syslog, mail, script, new_host;
    std::size_t syslogs, mails, scripts;
  } cases[] = {
      {"everything off: the log alone", false, false, false, true, 0, 0, 0},
      {"syslog only", true, false, false, true, 1, 0, 0},
      {"mail only", false, true, false, true, 0, 1, 0},
      {"script only", false, false, true, true, 0, 0, 1},
      {"script on, but no new station", false, false, true, false, 0, 0, 0},
  };
  // Each case starts from all_on and changes only the three channel switches; the log line is
  // expected every time, whatever the switches say.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    syslog_.sent.clear();
    mail_.started.clear();
    scripts_.new_host.clear();
    // Removing the file leaves only this case's line for log_texts to read, just as the fake
    // records are cleared so each case counts only its own Send.
    std::filesystem::remove(dir_.path() / "log.txt");
    AlertSettings settings = all_on();
    settings.syslog = c.syslog;
    settings.mail_start = c.mail;
    settings.script_new = c.script;
    router_.Send(alert(c.new_host), settings);
    EXPECT_EQ(log_texts(), std::vector<std::string>{"log text"});
    EXPECT_EQ(syslog_.sent.size(), c.syslogs);
    EXPECT_EQ(mail_.started.size(), c.mails);
    EXPECT_EQ(scripts_.new_host.size(), c.scripts);
  }
}

// A quieted station: its line, and nothing on any channel the settings switch on.
TEST_F(AlertRouterTest, LogOnlyAlertReachesTheLogAlone) {
  // log_only outweighs both all_on and the address change, which would otherwise start the
  // conflict script; the line still reaches the log and log_counts counts it.
  Alert quiet = alert(/*new_host=*/true);
  quiet.address_change = AddressChange{.ip = "10.0.0.1", .old_mac = "A", .new_mac = "B"};
  quiet.log_only = true;
  router_.Send(quiet, all_on());
  EXPECT_EQ(log_texts(), std::vector<std::string>{"log text"});
  EXPECT_TRUE(syslog_.sent.empty());
  EXPECT_TRUE(mail_.started.empty());
  EXPECT_TRUE(scripts_.new_host.empty());
  EXPECT_TRUE(scripts_.conflicts.empty());
  EXPECT_EQ(router_.log_counts().sent, 1u);

  // The next alert is not quieted by the one before.
  router_.Send(alert(/*new_host=*/true), all_on());
  EXPECT_EQ(syslog_.sent.size(), 1u);
  EXPECT_EQ(mail_.started.size(), 1u);
  EXPECT_EQ(scripts_.new_host.size(), 1u);
}

// Keeps the log texts of the alerts it is handed.
class RecordingSink final : public EventSink {
 public:
  void Record(const Alert& alert) noexcept override { texts.push_back(alert.log_text); }
  std::vector<std::string> texts;
};

// The sink gets both alerts in order, the log-only one and one sent with default settings, so it
// records regardless of log_only and of which channels are on.
TEST_F(AlertRouterTest, TheEventSinkRecordsEveryAlertQuietedOrNotWhateverTheChannels) {
  RecordingSink sink;
  AlertRouter router{log_, syslog_, scripts_, mail_, &webhook_, &sink};
  Alert quiet = alert(/*new_host=*/true);
  quiet.log_text = "quiet";
  quiet.log_only = true;
  router.Send(quiet, all_on());
  router.Send(alert(/*new_host=*/false), AlertSettings{});
  EXPECT_EQ(sink.texts, (std::vector<std::string>{"quiet", "log text"}));
}

// An address change runs the conflict script, never the new-host one, and only while script_new is
// on, so one switch gates both scripts.
TEST_F(AlertRouterTest, AddressChangeStartsConflictScriptOnlyWithScriptsOn) {
  Alert conflict = alert(/*new_host=*/false);
  conflict.address_change = AddressChange{.ip = "10.0.0.1", .old_mac = "A", .new_mac = "B"};
  for (const bool script_new : {true, false}) {
    SCOPED_TRACE(script_new);
    scripts_.conflicts.clear();
    AlertSettings settings = all_on();
    settings.script_new = script_new;
    router_.Send(conflict, settings);
    EXPECT_TRUE(scripts_.new_host.empty());
    ASSERT_EQ(scripts_.conflicts.size(), script_new ? 1u : 0u);
    if (script_new) {
      EXPECT_EQ(scripts_.conflicts[0].first, "/opt/hw");
      EXPECT_EQ(scripts_.conflicts[0].second.ip, "10.0.0.1");
      EXPECT_EQ(scripts_.conflicts[0].second.old_mac, "A");
      EXPECT_EQ(scripts_.conflicts[0].second.new_mac, "B");
    }
  }
}

// The lead goes before mail_subject, so a lead equal to the prefix appears twice: "Hostwarden@" +
// "Hostwarden@watch" + " [Connection Status]".
TEST_F(AlertRouterTest, SubjectLeadGoesBeforeTheConfiguredPrefix) {
  Alert lost = alert(false);
  lost.mail_subject_lead = "Hostwarden@";
  lost.mail_subject_tag = " [Connection Status]";
  router_.Send(lost, all_on());
  ASSERT_EQ(mail_.started.size(), 1u);
  EXPECT_EQ(mail_.started[0].mail.Subject, "Hostwarden@Hostwarden@watch [Connection Status]");
}

// Each failing sender adds its own error line after the alert's line, with a "LogMessage
// exception: " prefix and the sender's message, and mail still starts.
TEST_F(AlertRouterTest, AFailingChannelDoesNotSilenceTheOthers) {
  syslog_.fail = true;
  scripts_.fail = true;
  router_.Send(alert(true), all_on());
  EXPECT_EQ(log_texts(), (std::vector<std::string>{
                             "log text", "LogMessage exception: syslog host 'loghost': unreachable",
                             "LogMessage exception: no thread"}));
  EXPECT_EQ(mail_.started.size(), 1u);

  // An unwritable log loses its lines, and only those.
  syslog_.fail = false;
  scripts_.fail = false;
  std::filesystem::remove(dir_.path() / "log.txt");
  // A directory where the file was makes the log unwritable; the other channels still carry the
  // second alert, so mail totals two.
  std::filesystem::create_directory(dir_.path() / "log.txt");
  router_.Send(alert(true), all_on());
  EXPECT_EQ(syslog_.sent.size(), 1u);
  EXPECT_EQ(scripts_.new_host.size(), 1u);
  EXPECT_EQ(mail_.started.size(), 2u);
  // Each alert's line was handed to the log; losing it is the log's to count.
  EXPECT_EQ(router_.log_counts().sent, 2u);
}

// Mail failures use the prefix "mail exception:" with no space after the colon, unlike the syslog
// and script lines.
TEST_F(AlertRouterTest, AMailThatCannotStartIsLoggedWithItsOwnPrefix) {
  mail_.fail = true;
  router_.Send(alert(false), all_on());
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"log text", "mail exception:no thread"}));
}

// 2026-12-17 12:34:00 UTC, the start of a minute.
constexpr std::chrono::sys_seconds kMinute{std::chrono::seconds(1'797'510'840)};

// Builds the n-th new-station alert at a given time; the MAC suffix is 10 + n, so n = 0 gives
// "00005E-005310" and n = 4 gives "00005E-005314". new_host stays empty, so no script runs for
// these.
Alert new_station(int n, std::chrono::system_clock::time_point at) {
  Alert a{.log_text = "new entry added. (" + std::to_string(n) + ")",
          .syslog_text = {},
          .mail_subject_lead = {},
          .mail_subject_tag = " [New Host]",
          .mail_body = "body",
          .new_host = std::nullopt,
          .kind = AlertKind::kNewStation,
          .station = kStation,
          .time = at};
  a.station.MAC = "00005E-0053" + std::to_string(10 + n);
  return a;
}

// mail_digest = 2 and webhook_digest = 3 let that many new stations out in a minute and hold the
// rest. Of five, mail sends 2 and holds 3, and the webhook sends 3 and holds 2. The conflict alert
// goes straight out on both, giving 3 mails and 4 posts.
TEST_F(AlertRouterTest, DigestsHoldTheRestOfAMinutesNewStationsPerChannel) {
  AlertSettings settings = all_on();
  settings.mail_digest = 2;
  settings.webhook_start = true;
  settings.webhook_url = "http://10.0.0.2/hook";
  settings.webhook_header = "Authorization: Bearer tk";
  settings.webhook_digest = 3;
  for (int n = 0; n < 5; ++n)
    router_.Send(new_station(n, kMinute + std::chrono::seconds(n)), settings);
  // Other kinds are never held.
  Alert conflict = alert(false);
  conflict.kind = AlertKind::kAddressConflict;
  router_.Send(conflict, settings);
  EXPECT_EQ(mail_.started.size(), 3u);
  EXPECT_EQ(webhook_.started.size(), 4u);
  EXPECT_EQ(scripts_.new_host.size(), 0u) << "the alerts here carry no new_host";

  // At 59 s the minute is still open. At 60 s it has ended, so each channel sends one digest of
  // its held stations: for mail the MACs ending 12, 13 and 14, with " [Digest]" added to the
  // subject and the same link ending the body.
  router_.SendEndedDigests(kMinute + std::chrono::seconds(59), settings);
  EXPECT_EQ(mail_.started.size(), 3u) << "the minute is not over";
  router_.SendEndedDigests(kMinute + std::chrono::seconds(60), settings);
  ASSERT_EQ(mail_.started.size(), 4u);
  const tmail& digest = mail_.started.back().mail;
  EXPECT_EQ(digest.Subject, "Hostwarden@watch [New Host] [Digest]");
  EXPECT_TRUE(digest.Body.starts_with("3 new hosts in the minute from ")) << digest.Body;
  for (const char* mac : {"00005E-005312", "00005E-005313", "00005E-005314"}) {
    EXPECT_NE(digest.Body.find(std::string("\r\n") + mac + " 10.0.0.7 (Acme) pc7"),
              std::string::npos)
        << mac;
  }
  EXPECT_TRUE(digest.Body.ends_with("\r\n\r\nAll hosts here http://watch:9090/"));

  ASSERT_EQ(webhook_.started.size(), 5u);
  const auto& post = webhook_.started.back();
  EXPECT_EQ(post.target.url, "http://10.0.0.2/hook");
  EXPECT_EQ(post.target.header, "Authorization: Bearer tk");
  // The webhook held two stations, and its digest body carries that as a "count" field of 2.
  EXPECT_NE(post.request.body.find(R"("count":2)"), std::string::npos) << post.request.body;
  // A digest that has been sent is not sent again, so a later minute's end releases nothing.
  router_.SendEndedDigests(kMinute + std::chrono::seconds(120), settings);
  EXPECT_EQ(mail_.started.size(), 4u);
  EXPECT_EQ(webhook_.started.size(), 5u);
}

// SendHeldDigests releases a digest before its minute ends. With mail_digest 1, the first of three
// stations is mailed and the other two go out in the stop's digest; a second call finds nothing
// held.
TEST_F(AlertRouterTest, TheStopSendsTheDigestOfAMinuteStillRunning) {
  AlertSettings settings = all_on();
  settings.mail_digest = 1;
  for (int n = 0; n < 3; ++n) router_.Send(new_station(n, kMinute), settings);
  ASSERT_EQ(mail_.started.size(), 1u);
  router_.SendHeldDigests(settings);
  ASSERT_EQ(mail_.started.size(), 2u);
  EXPECT_TRUE(mail_.started.back().mail.Body.starts_with("2 new hosts"));
  router_.SendHeldDigests(settings);
  EXPECT_EQ(mail_.started.size(), 2u);
}

// With the webhook on, a link alert is posted too, titled like the mail subject and carrying the
// log text as its body; turning webhook_start off stops the next post.
TEST_F(AlertRouterTest, TheWebhookCarriesEveryAlertInItsFormat) {
  AlertSettings settings = all_on();
  settings.webhook_start = true;
  settings.webhook_url = "https://ntfy.example/hw";
  settings.webhook_format = WebhookFormat::kNtfy;
  Alert lost = alert(false);
  lost.kind = AlertKind::kLink;
  lost.mail_subject_tag = " [Connection Status]";
  router_.Send(lost, settings);
  ASSERT_EQ(webhook_.started.size(), 1u);
  EXPECT_EQ(webhook_.started[0].request.title, "Hostwarden@watch [Connection Status]");
  EXPECT_EQ(webhook_.started[0].request.body, "log text");

  settings.webhook_start = false;
  router_.Send(lost, settings);
  EXPECT_EQ(webhook_.started.size(), 1u);
}

TEST_F(AlertRouterTest, AWebhookPostThatCannotStartIsLoggedWithItsOwnPrefix) {
  AlertSettings settings = all_on();
  // Mail is off, so the only failure line the log can hold is the webhook's, with the prefix
  // "webhook exception: ".
  settings.mail_start = false;
  settings.webhook_start = true;
  webhook_.fail = true;
  router_.Send(alert(false), settings);
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"log text", "webhook exception: no thread"}));
}

}  // namespace
}  // namespace hw::alerts
