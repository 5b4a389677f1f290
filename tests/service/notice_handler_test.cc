/*
 * Tests that the notice handler turns HSRP, STP and CDP frame entries into an activity-log line, a
 * syslog message and a mail, each built from the settings current at the call. The fixture
 * publishes settings that turn on syslog and mail, then wires a real activity log and alert router
 * to fake syslog, script and mail senders. It also fixes the clock, time zone and locale so the
 * dates in the mail bodies are known. last_log_text reads the log file back and strips the leading
 * fields of the last line, so tests compare only the message text.
 */
#include "service/notice_handler.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "alerts/activity_log.h"
#include "alerts/alert_router.h"
#include "tests/fakes/fake_channels.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fixed_local_time.h"
#include "tests/fakes/temp_dir.h"

namespace hw::service {
namespace {

using namespace std::chrono_literals;

class NoticeHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::use_utc_and_c_locale();
    Settings s;
    s.syslog = true;
    s.syslog_host = "127.0.0.1";
    s.mail_start = true;
    s.mail_server = "127.0.0.1";
    s.mail_from = "a@x";
    s.mail_to = "b@y";
    s.mail_subject = "Hostwarden@watch";
    s.local_host_name = "watch";
    s.web_port = 9090;
    settings_.publish(s);
  }

  // Expects the file to end with a CRLF line; the text after the fourth colon of the last line is
  // returned, so colons inside the message itself are kept.
  std::string last_log_text() const {
    // Alert lines are queued; the reader writes them out first, as a stop does.
    log_.Flush();
    const std::string content = dir_.read("log.txt");
    // Drops the closing CRLF first, so the rfind below finds the break before the last line and
    // not the one after it.
    const std::string line = content.substr(0, content.size() - 2);
    const std::string last =
        line.substr(line.rfind("\r\n") == std::string::npos ? 0 : line.rfind("\r\n") + 2);
    std::size_t colon = last.find(':');
    // The first find plus three more lands on the fourth colon.
    for (int i = 0; i < 3; ++i) colon = last.find(':', colon + 1);
    return last.substr(colon + 1);
  }

  fakes::TempDir dir_;
  alerts::ActivityLog log_{dir_.path() / "log.txt"};
  SettingsStore settings_;
  // With UTC and the C locale fixed in SetUp, this time appears in the mail bodies as "12/16/26
  // 09:00:05".
  fakes::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 9h + 5s};
  fakes::FakeSyslogSender syslog_;
  fakes::FakeScriptRunner scripts_;
  fakes::FakeMailSender mail_;
  alerts::AlertRouter router_{log_, syslog_, scripts_, mail_};
  NoticeHandler handler_{{.settings = settings_, .clock = clock_, .alerts = router_}};
};

TEST_F(NoticeHandlerTest, EachNoticeIsLoggedSentAndMailed) {
  using Handle = void (NoticeHandler::*)(std::unique_ptr<frames::tentry>);
  struct Case {
    const char* name;
    Handle handle;
    frames::tentry entry;
    std::string text;
    std::string subject;
    std::string body;
  } cases[] = {
      {"HSRP",
       &NoticeHandler::HandleHsrpEvent,
       {.IP = "10.1.1.2",
        .MAC = "000C85-112233",
        .Vendor = "",
        .LastSeen = "",
        .HostName = "Active"},
       "HSRP Advertise from 000C85-112233 - 10.1.1.2, State ->Active",
       "Hostwarden@watch [HSRP Advertise]",
       "HSRP Advertise at 12/16/26 09:00:05\r\n\r\nState:Active\r\nIP Address:10.1.1.2\r\n"
       "Ethernet Address:000C85-112233\r\n\r\nAll hosts here http://watch:9090/"},
      {"STP",
       &NoticeHandler::HandleStpEvent,
       {.IP = "", .MAC = "001A2B-3C4D5E", .Vendor = "", .LastSeen = "", .HostName = "0x8002"},
       "STP Notification Change from Bridge-ID 001A2B-3C4D5E at Port-ID 0x8002",
       "Hostwarden@watch [STP Notification Change]",
       "STP Notification Change at 12/16/26 09:00:05\r\n\r\nBridge-ID:001A2B-3C4D5E\r\n"
       "Port-ID:0x8002\r\n\r\nAll hosts here http://watch:9090/"},
      {"CDP",
       &NoticeHandler::HandleCdpEvent,
       {.IP = "", .MAC = "000C85-112233", .Vendor = "", .LastSeen = "", .HostName = ""},
       "CDP Notification from 000C85-112233",
       "Hostwarden@watch [CDP Notification]",
       "CDP Notification at 12/16/26 09:00:05\r\n\r\nIP Address:\r\n"
       "Ethernet Address:000C85-112233\r\n\r\nAll hosts here http://watch:9090/"},
  };
  std::size_t mails = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (handler_.*c.handle)(std::make_unique<frames::tentry>(c.entry));
    EXPECT_EQ(last_log_text(), c.text);
    // Each notice adds exactly one syslog message and one mail, so both counts grow in step with
    // mails.
    ASSERT_EQ(syslog_.sent.size(), mails + 1);
    EXPECT_EQ(syslog_.sent.back().second, c.text);
    ASSERT_EQ(mail_.started.size(), ++mails);
    EXPECT_EQ(mail_.started.back().mail.Subject, c.subject);
    EXPECT_EQ(mail_.started.back().mail.Body, c.body);
  }
  EXPECT_TRUE(scripts_.new_host.empty());  // notices start no script
}

// The settings are changed after the handler was built, so the results show that the handler reads
// the store anew for each notice: with syslog off nothing is sent, and the subject prefix becomes
// "LAN".
TEST_F(NoticeHandlerTest, TakesTheSettingsOfTheMomentForEachNotice) {
  Settings s = *settings_.get();
  s.syslog = false;
  s.mail_subject = "LAN";
  settings_.publish(s);
  handler_.HandleCdpEvent(std::make_unique<frames::tentry>(frames::tentry{
      .IP = "", .MAC = "000C85-112233", .Vendor = "", .LastSeen = "", .HostName = ""}));
  EXPECT_EQ(last_log_text(), "CDP Notification from 000C85-112233");
  EXPECT_TRUE(syslog_.sent.empty());
  ASSERT_EQ(mail_.started.size(), 1u);
  EXPECT_EQ(mail_.started[0].mail.Subject, "LAN [CDP Notification]");
}

}  // namespace
}  // namespace hw::service
