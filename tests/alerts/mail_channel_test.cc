#include "alerts/mail_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <string>

#include "platform/settings.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/temp_dir.h"
#include "tests/peers/smtp_peer.h"

namespace hw::alerts {
namespace {

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_TIME, "C");
    if (peer_.port() == 0) GTEST_SKIP() << "no SMTP peer: /usr/bin/python3 with aiosmtpd needed";
  }

  void configure(bool start, std::string server) {
    platform::Settings s;
    s.mail_start = start;
    s.mail_server = std::move(server);
    s.mail_from = "Alerts <a@x>";
    s.mail_to = "b@y";
    s.local_host_name = "watch";
    settings_->publish(s);
  }

  std::string log() const { return dir_.read("log.txt"); }

  peers::SmtpPeer peer_;
  fakes::TempDir dir_;
  std::shared_ptr<platform::SettingsStore> settings_ = std::make_shared<platform::SettingsStore>();
  ActivityLog log_{dir_.path() / "log.txt"};
};

TEST_F(MailTest, ServerReceivesTheMessageAsSent) {
  const std::string subject = "Hostwarden@watch [New Host] f\xC3\xBCr M\xC3\xBCller";
  const std::string body =
      "new entry added. (1) 00005E-005301\r\nVendor: Caf\xC3\xA9 Systems \r\n.\r\n"
      "equals = sign\r\n\r\nAll hosts here http://watch:9090/";
  EXPECT_TRUE(SendMail("127.0.0.1", "Alerts <a@x>", "b@y, C <c@z>", body, subject, true, "watch",
                       peer_.port()));

  const auto mails = peer_.wait_for(1);
  ASSERT_EQ(mails.size(), 1u);
  const peers::ReceivedMail& mail = mails[0];
  EXPECT_EQ(mail.at("mail_from"), "a@x");
  EXPECT_EQ(mail.at("rcpt_tos"), "b@y\nc@z");
  EXPECT_EQ(mail.at("subject"), subject);
  EXPECT_EQ(mail.at("from"), "Alerts <a@x>");
  EXPECT_EQ(mail.at("to"), "b@y, C <c@z>");
  EXPECT_EQ(mail.at("content_type"), "text/plain");
  EXPECT_EQ(mail.at("charset"), "iso-8859-1");
  EXPECT_EQ(mail.at("body"), body);
  for (const char* header : {"Date", "Message-ID", "MIME-Version"}) {
    EXPECT_NE(mail.at("headers").find(header), std::string::npos) << header;
  }
  EXPECT_NE(mail.at("raw").find("@watch>"), std::string::npos);  // the Message-ID's host
}

TEST_F(MailTest, ClosedPortFailsWithTheClientsReason) {
  try {
    SendMail("127.0.0.1", "a@x", "b@y", "body", "subject", true, "watch", closed_port());
    FAIL() << "sent";
  } catch (const MailError& e) {
    EXPECT_NE(std::string(e.what()).find("onnect"), std::string::npos) << e.what();
  }
}

TEST_F(MailTest, RefusesServersThatAreNotHostNames) {
  for (const char* server : {"", "user@host", "host/path", "host:25", "a b"}) {
    SCOPED_TRACE(server);
    EXPECT_THROW(SendMail(server, "a@x", "b@y", "", "", true, "w", peer_.port()), MailError);
  }
  EXPECT_THROW(SendMail("127.0.0.1", "a@x", " , ", "", "", true, "w", peer_.port()), MailError);
}

TEST_F(MailTest, TwentyMailsStartedAtOnceAllArrive) {
  MailChannel channel(settings_, log_, peer_.port());
  configure(false, "127.0.0.1");
  channel.StartMail("while off", "not sent");
  configure(true, "127.0.0.1");
  for (int i = 0; i < 20; ++i) channel.StartMail("mail " + std::to_string(i), "body");
  const auto mails = peer_.wait_for(20);
  ASSERT_EQ(mails.size(), 20u);
  std::set<std::string> subjects;
  for (const auto& m : mails) subjects.insert(m.at("subject"));
  EXPECT_EQ(subjects.size(), 20u);
  EXPECT_EQ(subjects.count("while off"), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "log.txt"));  // sent mail leaves no line
}

TEST_F(MailTest, FailureInTheMailThreadIsLogged) {
  MailChannel channel(settings_, log_, peer_.port());
  configure(true, "");
  channel.StartMail("subject", "body");
  EXPECT_TRUE(fakes::eventually([&] {
    return log().ends_with(":thread_mail exception: no mail server set (mail/server)\r\n");
  })) << log();
}

TEST(MailFooterTest, PointsAtTheWebInterface) {
  platform::Settings s;
  s.local_host_name = "watch";
  s.web_port = 9090;
  EXPECT_EQ(mail_footer(s), "\r\n\r\nAll hosts here http://watch:9090/");
}

}  // namespace
}  // namespace hw::alerts
