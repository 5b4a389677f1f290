#include "alerts/syslog_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "tests/peers/syslog_listener.h"

namespace hw::alerts {
namespace {

using namespace std::chrono_literals;

TEST(SyslogDatagramTest, IsRfc3164WithPriority135) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto day = std::chrono::sys_days{std::chrono::year{2026} / 12 / 6};
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point when;
    std::string text;
    std::string expected;
  } cases[] = {
      {"day padded with a blank", day + 7h + 8min + 9s, "new entry added. (1) 00005E-005301",
       "<135>Dec  6 07:08:09 10.1.2.3 new entry added. (1) 00005E-005301"},
      {"two-digit day", day + 10 * 24h + 23h + 59min + 59s, "x", "<135>Dec 16 23:59:59 10.1.2.3 x"},
      {"text kept exactly", day, " a:b  [c] ", "<135>Dec  6 00:00:00 10.1.2.3  a:b  [c] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(syslog_datagram(c.text, c.when, "10.1.2.3"), c.expected);
  }
  const std::string cut = syslog_datagram(std::string(2000, 'x'), day, "10.1.2.3");
  EXPECT_EQ(cut.size(), kMaxSyslogBytes);
  EXPECT_EQ(cut, "<135>Dec  6 00:00:00 10.1.2.3 " + std::string(1024 - 30, 'x'));

  // The header takes 30 bytes; the characters are placed to straddle byte 1024.
  struct CutCase {
    const char* name;
    std::string text;
    std::string kept;
  } cuts[] = {
      {"2-byte character ending at the limit", std::string(992, 'x') + "\xC3\xA9tail",
       std::string(992, 'x') + "\xC3\xA9"},
      {"2-byte character across the limit", std::string(993, 'x') + "\xC3\xA9tail",
       std::string(993, 'x')},
      {"3-byte character across the limit", std::string(992, 'x') + "\xE2\x82\xACtail",
       std::string(992, 'x')},
      {"4-byte character across the limit", std::string(991, 'x') + "\xF0\x9F\x98\x80tail",
       std::string(991, 'x')},
      {"Latin-1 is cut at the limit", std::string(993, 'x') + "\xE9\xE9tail",
       std::string(993, 'x') + "\xE9"},
  };
  for (const CutCase& c : cuts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(syslog_datagram(c.text, day, "10.1.2.3"), "<135>Dec  6 00:00:00 10.1.2.3 " + c.kept);
  }
}

class SyslogChannelTest : public ::testing::Test {
 protected:
  peers::SyslogListener listener_;
  SyslogChannel channel_{listener_.port()};
};

TEST_F(SyslogChannelTest, SendsOneDatagramPerMessage) {
  channel_.SendSyslog("localhost", "new entry added. (1) 00005E-005301 10.0.0.1");  // a name
  channel_.SendSyslog("127.0.0.1", std::string(3000, 'y'));

  const std::regex first(
      R"(<135>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d 127\.0\.0\.1 new entry added\. \(1\) 00005E-005301 10\.0\.0\.1)");
  EXPECT_TRUE(std::regex_match(listener_.receive(), first));
  const std::string second = listener_.receive();
  EXPECT_EQ(second.size(), kMaxSyslogBytes);
  EXPECT_TRUE(second.ends_with("127.0.0.1 " + std::string(1024 - 31, 'y'))) << second;
  EXPECT_EQ(channel_.counts().sent, 2u);
  EXPECT_EQ(channel_.counts().failed, 0u);
}

TEST_F(SyslogChannelTest, UnresolvableHostRaises) {
  try {
    channel_.SendSyslog("no-such-host.invalid", "x");
    FAIL() << "sent";
  } catch (const SyslogError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("syslog host 'no-such-host.invalid': "))
        << e.what();
  }
  EXPECT_EQ(channel_.counts().failed, 1u);
  EXPECT_EQ(channel_.counts().sent, 0u);
}

}  // namespace
}  // namespace hw::alerts
