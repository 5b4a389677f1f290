#include "alerts/mail_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/eventually.h"
#include "tests/fakes/log_texts.h"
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

// A loopback listener that never accepts, so nothing ever greets a client: the kernel
// completes the handshakes into its backlog. With fill_backlog, a connection of its own fills
// that backlog (of one), and the kernel then drops further handshakes, as a firewall that
// drops packets does.
class QuietListener {
 public:
  explicit QuietListener(bool fill_backlog) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    if (fill_backlog &&
        connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  QuietListener(const QuietListener&) = delete;
  QuietListener& operator=(const QuietListener&) = delete;
  ~QuietListener() {
    close(filler_);
    close(listener_);
  }

  // 0 when the listener could not be set up.
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = socket(AF_INET, SOCK_STREAM, 0);
  int filler_ = socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port_ = 0;
};

class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_TIME, "C");
    if (peer_.port() == 0) GTEST_SKIP() << "no SMTP peer: /usr/bin/python3 with aiosmtpd needed";
  }

  static MailRoute route(std::string server) {
    return {.server = std::move(server), .from = "Alerts <a@x>", .to = "b@y", .host_name = "watch"};
  }

  std::string log() const { return dir_.read("log.txt"); }

  peers::SmtpPeer peer_;
  fakes::TempDir dir_;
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

// Servers with a greet pause hold back their 220 line for a while; a relay a few round trips
// away answers EHLO late as well. Neither is a connection that failed.
TEST_F(MailTest, ServerThatPausesBeforeItsGreetingGetsTheMail) {
  peers::SmtpPeer slow({"--greeting-delay", "0.5"});
  ASSERT_NE(slow.port(), 0);
  EXPECT_TRUE(
      SendMail("127.0.0.1", "a@x", "b@y", "body", "late greeting", true, "watch", slow.port()));
  const auto mails = slow.wait_for(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].at("subject"), "late greeting");
}

// The connect failures say which address and port failed, and how.
TEST_F(MailTest, ConnectFailureNamesTheAddressAndTheReason) {
  QuietListener dropping(/*fill_backlog=*/true);
  ASSERT_NE(dropping.port(), 0);
  const std::uint16_t refusing = closed_port();
  const struct {
    const char* name;
    std::uint16_t port;
    std::string reason;
  } cases[] = {
      {"refused", refusing, "failed: Connection refused"},
      {"no answer to the handshake", dropping.port(), "timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      SendMail("127.0.0.1", "a@x", "b@y", "body", "subject", true, "watch", c.port);
      ADD_FAILURE() << "sent";
    } catch (const MailError& e) {
      EXPECT_EQ(std::string(e.what()),
                "connect to 127.0.0.1 port " + std::to_string(c.port) + " " + c.reason);
    }
  }
}

// Servers that take the connection and then fall silent: the mail thread gives up after the
// time limit of the whole exchange and says so, instead of waiting for minutes or for ever.
TEST_F(MailTest, SilentServerEndsTheMailThreadAtTheTimeLimit) {
  QuietListener never_greets(/*fill_backlog=*/false);
  peers::SmtpPeer stalls_after_ehlo({"--stall-after-ehlo"});
  ASSERT_NE(never_greets.port(), 0);
  ASSERT_NE(stalls_after_ehlo.port(), 0);
  const struct {
    const char* name;
    std::uint16_t port;
  } cases[] = {
      {"never greets", never_greets.port()},
      {"stalls after EHLO", stalls_after_ehlo.port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log_name = std::to_string(c.port) + ".txt";
    MailChannel channel(ActivityLog(dir_.path() / log_name), c.port, std::chrono::seconds(1));
    channel.StartMail(route("127.0.0.1"), {.Subject = "subject", .Body = "body"});
    EXPECT_TRUE(fakes::eventually([&] { return dir_.read(log_name).ends_with("\r\n"); }));
    const std::string line = dir_.read(log_name);
    EXPECT_NE(line.find(":thread_mail exception: "), std::string::npos) << line;
    EXPECT_NE(line.find("timed out"), std::string::npos) << line;
  }
  EXPECT_TRUE(stalls_after_ehlo.messages().empty());
}

TEST_F(MailTest, RefusesServersThatAreNotHostNames) {
  for (const char* server : {"", "user@host", "host/path", "host:25", "a b"}) {
    SCOPED_TRACE(server);
    EXPECT_THROW(SendMail(server, "a@x", "b@y", "", "", true, "w", peer_.port()), MailError);
  }
  EXPECT_THROW(SendMail("127.0.0.1", "a@x", " , ", "", "", true, "w", peer_.port()), MailError);
}

TEST_F(MailTest, TwentyMailsStartedAtOnceAllArrive) {
  MailChannel channel(log_, peer_.port());
  for (int i = 0; i < 20; ++i) {
    channel.StartMail(route("127.0.0.1"), {.Subject = "mail " + std::to_string(i), .Body = "body"});
  }
  const auto mails = peer_.wait_for(20);
  ASSERT_EQ(mails.size(), 20u);
  std::set<std::string> subjects;
  for (const auto& m : mails) subjects.insert(m.at("subject"));
  EXPECT_EQ(subjects.size(), 20u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "log.txt"));  // sent mail leaves no line
  // Counted once the server's answer is in, just after the peer has the mail.
  EXPECT_TRUE(fakes::eventually([&] { return channel.counts().sent == 20; }))
      << channel.counts().sent;
  EXPECT_EQ(channel.counts().failed, 0u);
  EXPECT_EQ(channel.counts().refused, 0u);
}

// How often text occurs in the log.
std::size_t occurrences(const std::string& log, std::string_view text) {
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// A storm against a server that has fallen silent: two sessions at once, three mails waiting
// behind them, the other fifteen counted and reported once.
TEST_F(MailTest, StormKeepsToTheSessionCapAndCountsTheMailsNotSent) {
  peers::SmtpPeer silent({"--stall-after-ehlo"});
  ASSERT_NE(silent.port(), 0);
  MailChannel channel(log_, silent.port(), std::chrono::seconds(1), {.running = 2, .waiting = 3},
                      std::chrono::milliseconds(300));
  for (int i = 0; i < 20; ++i) {
    channel.StartMail(route("127.0.0.1"), {.Subject = "mail " + std::to_string(i), .Body = "b"});
  }
  EXPECT_TRUE(fakes::eventually([&] {
    return log().find(":15 mails not sent: too many at once\r\n") != std::string::npos;
  })) << log();
  // Five taken, each ending at the time limit, two at a time.
  EXPECT_TRUE(fakes::eventually([&] {
    return occurrences(log(), ":thread_mail exception: ") == 5;
  })) << log();
  const peers::SmtpPeer::Sessions sessions = silent.sessions();
  EXPECT_EQ(sessions.total, 5);
  EXPECT_EQ(sessions.most_open, 2);
  // Reported once, then the count starts afresh.
  EXPECT_EQ(occurrences(log(), "not sent"), 1u) << log();
  // The counts the metrics page shows: none of them resets.
  EXPECT_EQ(channel.counts().refused, 15u);
  EXPECT_EQ(channel.counts().failed, 5u);
  EXPECT_EQ(channel.counts().sent, 0u);
}

TEST_F(MailTest, MailsUpToTheCapAllArriveAndNoneIsCounted) {
  {
    MailChannel channel(log_, peer_.port(), kSmtpTimeLimit, {.running = 2, .waiting = 3},
                        std::chrono::milliseconds(10));
    for (int i = 0; i < 5; ++i) {
      channel.StartMail(route("127.0.0.1"), {.Subject = "mail " + std::to_string(i), .Body = "b"});
    }
    EXPECT_EQ(peer_.wait_for(5).size(), 5u);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "log.txt")) << log();
}

// The count is written at the end even when the minute has not come round.
TEST_F(MailTest, MailsNotSentAreReportedWhenTheChannelEnds) {
  peers::SmtpPeer silent({"--stall-after-ehlo"});
  ASSERT_NE(silent.port(), 0);
  {
    MailChannel channel(log_, silent.port(), std::chrono::seconds(1), {.running = 1, .waiting = 0},
                        std::chrono::hours(1));
    for (int i = 0; i < 3; ++i) {
      channel.StartMail(route("127.0.0.1"), {.Subject = "mail", .Body = "b"});
    }
  }
  EXPECT_NE(log().find(":2 mails not sent: too many at once\r\n"), std::string::npos) << log();
}

// The stop: a slow server still gets every mail that fits the stop's time; what does not fit
// is counted before the stop goes on.
TEST_F(MailTest, FinishSendsWhatFitsItsTimeAndCountsTheRest) {
  struct Case {
    const char* name;
    std::chrono::milliseconds time;
    std::size_t not_sent;
  } cases[] = {
      {"time for every mail", std::chrono::seconds(20), 0},
      {"time for none", std::chrono::milliseconds(100), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers::SmtpPeer slow({"--greeting-delay", "0.3"});
    ASSERT_NE(slow.port(), 0);
    std::filesystem::remove(dir_.path() / "log.txt");
    MailChannel channel(log_, slow.port(), kSmtpTimeLimit, {.running = 2, .waiting = 10},
                        std::chrono::hours(1));
    for (int i = 0; i < 6; ++i) {
      channel.StartMail(route("127.0.0.1"), {.Subject = "mail " + std::to_string(i), .Body = "b"});
    }
    EXPECT_EQ(channel.Finish(std::chrono::steady_clock::now() + c.time), c.not_sent);
    if (c.not_sent == 0) {
      EXPECT_EQ(slow.wait_for(6).size(), 6u);
      EXPECT_FALSE(std::filesystem::exists(dir_.path() / "log.txt")) << log();
    } else {
      EXPECT_EQ(fakes::log_texts(log()),
                std::vector<std::string>{std::to_string(c.not_sent) + " mails not sent: stopping"});
    }
  }
}

TEST_F(MailTest, FailureInTheMailThreadIsLogged) {
  MailChannel channel(log_, peer_.port());
  channel.StartMail(route(""), {.Subject = "subject", .Body = "body"});
  EXPECT_TRUE(fakes::eventually([&] {
    return log().ends_with(":thread_mail exception: no mail server set (mail/server)\r\n");
  })) << log();
}

}  // namespace
}  // namespace hw::alerts
