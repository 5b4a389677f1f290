/*
 * Checks ConnectionMonitor, which turns link up and down events from a link-event source into
 * alerts sent through an AlertRouter to the activity log, syslog, mail and scripts. The fixture
 * wires a real ActivityLog and AlertRouter to fake senders and reads adapter speeds from files it
 * writes under a temporary directory. StartConnectionMonitoring subscribes to the events and hands
 * each one to the given service thread, so notices appear only when that thread's request loop
 * runs; StopConnectionMonitoring ends the subscription.
 */
#include "service/connection_monitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "alerts/activity_log.h"
#include "alerts/alert_router.h"
#include "platform/adapter_statistics.h"
#include "platform/service_app.h"
#include "tests/fakes/fake_channels.h"
#include "tests/fakes/fake_link_events.h"
#include "tests/fakes/log_texts.h"
#include "tests/fakes/temp_dir.h"

namespace hw::service {
namespace {

class ConnectionMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
    // hw0 at 100 Mbit/s; hw1 without a speed.
    std::filesystem::create_directories(sys_.path() / "hw0");
    std::filesystem::create_directories(sys_.path() / "hw1");
    // hw0's speed file says 100, which is shown as "100 / 100"; hw1 has none and is shown as "0 /
    // 0".
    std::ofstream(sys_.path() / "hw0/speed") << "100\n";
  }

  // Alert lines are queued; the reader writes them out first, as a stop does.
  std::string log() const {
    log_.Flush();
    return dir_.read("log.txt");
  }
  std::vector<std::string> log_texts() const { return fakes::log_texts(log()); }

  fakes::TempDir dir_;
  fakes::TempDir sys_;
  alerts::ActivityLog log_{dir_.path() / "log.txt"};
  SettingsStore settings_;
  fakes::FakeSyslogSender syslog_;
  fakes::FakeScriptRunner scripts_;
  fakes::FakeMailSender mail_;
  alerts::AlertRouter router_{log_, syslog_, scripts_, mail_};
  fakes::FakeLinkEvents links_;
  // Reads the speed files under sys_'s directory, not the machine's.
  const std::unique_ptr<platform::AdapterStatistics> adapters_ =
      platform::make_adapter_statistics(sys_.path());
  // Members are built in declaration order, so everything this monitor refers to is declared above
  // it.
  ConnectionMonitor monitor_{{.settings = settings_,
                              .log = log_,
                              .alerts = router_,
                              .links = links_,
                              .adapters = *adapters_}};
  platform::ServiceThread thread_;
};

TEST_F(ConnectionMonitorTest, LinkEventsBecomeNoticesOnTheServiceThread) {
  monitor_.StartConnectionMonitoring(thread_);
  // raise gives true while someone is subscribed; with the refused subscription below it gives
  // false.
  EXPECT_TRUE(links_.raise("hw0", false));
  EXPECT_TRUE(links_.raise("hw0", true));
  EXPECT_TRUE(links_.raise("hw1", true));
  // Nothing runs until the service thread's request loop takes the requests.
  EXPECT_EQ(log(), "");
  thread_.ProcessRequests(/*wait=*/false);
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"Connection Lost: hw0",
                                                   "Connection Made: hw0 - Speed: 100 / 100",
                                                   "Connection Made: hw1 - Speed: 0 / 0"}));
  // Syslog gets the bare notice, without the speed part the log line has.
  EXPECT_EQ(syslog_.sent, (std::vector<std::pair<std::string, std::string>>{
                              {"127.0.0.1", "Connection Lost: hw0"},
                              {"127.0.0.1", "Connection Made: hw0"},
                              {"127.0.0.1", "Connection Made: hw1"}}));
  const std::string footer = "\r\n\r\nAll hosts here http://watch:9090/";
  ASSERT_EQ(mail_.started.size(), 3u);
  // The Lost mail's subject has "Hostwarden@" before the configured subject, while the Made mail
  // below carries the subject as configured.
  EXPECT_EQ(mail_.started[0].mail.Subject, "Hostwarden@Hostwarden@watch [Connection Status]");
  EXPECT_EQ(mail_.started[0].mail.Body, "Connection Lost: hw0" + footer);
  EXPECT_EQ(mail_.started[1].mail.Subject, "Hostwarden@watch [Connection Status]");
  EXPECT_EQ(mail_.started[1].mail.Body, "Connection Made: hw0" + footer);
  // Link notices run no new-host script.
  EXPECT_TRUE(scripts_.new_host.empty());

  monitor_.StopConnectionMonitoring();
  EXPECT_FALSE(links_.subscribed());
}

TEST_F(ConnectionMonitorTest, SpeedsAreShownInWholeMegabitsEachWhereItStands) {
  struct Case {
    ConnectionQuality quality;
    const char* line;
  } cases[] = {
      {{100'000'000, 100'000'000}, "Connection Made: eth0 - Speed: 100 / 100"},
      {{999'999, 1'999'999}, "Connection Made: eth0 - Speed: 0 / 1"},
      {{10'000'000'000, 25'000'000'000}, "Connection Made: eth0 - Speed: 10000 / 25000"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // Called directly, with no service thread, so the line is logged at once. Each speed is bits
    // per second divided by a million and cut to a whole number: 999,999 gives 0, 1,999,999 gives
    // 1 and 25,000,000,000 gives 25000.
    monitor_.ConnectionMade("eth0", c.quality);
    expected.emplace_back(c.line);
  }
  EXPECT_EQ(log_texts(), expected);
}

TEST_F(ConnectionMonitorTest, PausedServiceHoldsTheNoticesInOrder) {
  monitor_.StartConnectionMonitoring(thread_);
  // While paused, ProcessRequests runs nothing and the notices stay queued; after resume they come
  // out in the order they were raised.
  thread_.pause();
  links_.raise("hw0", false);
  links_.raise("hw0", true);
  thread_.ProcessRequests(/*wait=*/false);
  EXPECT_EQ(log(), "");
  thread_.resume();
  thread_.ProcessRequests(/*wait=*/false);
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"Connection Lost: hw0",
                                                   "Connection Made: hw0 - Speed: 100 / 100"}));
}

TEST_F(ConnectionMonitorTest, RefusedSubscriptionIsLoggedAndTheServiceGoesOn) {
  // The fake refuses the subscription; the start logs the error and returns normally.
  links_.fail = true;
  monitor_.StartConnectionMonitoring(thread_);
  EXPECT_EQ(log_texts(),
            std::vector<std::string>{"start_sensnetwork,netlink socket: Permission denied"});
  // Without a subscription the event reaches nobody.
  EXPECT_FALSE(links_.raise("hw0", false));
  monitor_.StopConnectionMonitoring();  // nothing to end
}

}  // namespace
}  // namespace hw::service
