#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "alerts/activity_log.h"

namespace hw::platform {
class SettingsStore;
struct Settings;
}  // namespace hw::platform

namespace hw::alerts {

// A mail that could not be built or sent; what() is the reason, the SMTP client's where it
// failed.
class MailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::uint16_t kSmtpPort = 25;

// The bound on one mail's whole SMTP exchange, from the name lookup to the server's last
// answer. SMTP lets a client wait minutes for each reply, but servers greet within seconds
// even with a greet pause (5 s is usual), and a message of a few kilobytes needs little more;
// a minute spares slow servers and still frees the thread of one that has stalled.
inline constexpr std::chrono::milliseconds kSmtpTimeLimit = std::chrono::minutes(1);

// One mail waiting to be sent.
struct tmail {
  std::string Subject;
  std::string Body;
};

// The line that ends every alert mail: CR LF CR LF, "All hosts here http://", the host name,
// ":", web/port and "/".
std::string mail_footer(const platform::Settings& settings);

// Sends one message over SMTP to port 25 of server (port and time_limit are for tests only):
// no TLS, no authentication, one connection for this message alone. Each address of server
// gets 300 ms for the TCP connection itself; the whole exchange, name lookup included, gets
// time_limit. from is one mailbox, to a comma-separated list, each of its addresses one
// recipient; host_name goes into the Message-ID. Blocks until the server has answered or
// time_limit has passed. Returns true when the server accepted the message; throws MailError
// otherwise.
bool SendMail(const std::string& server, const std::string& from, const std::string& to,
              const std::string& body, const std::string& subject, bool plain,
              std::string_view host_name, std::uint16_t port = kSmtpPort,
              std::chrono::milliseconds time_limit = kSmtpTimeLimit);

// The mail channel: one detached worker thread and one SMTP connection per mail. Any thread.
class MailChannel {
 public:
  // The settings are shared with the worker threads, which may outlive the channel. port and
  // time_limit are for tests only, as in SendMail.
  MailChannel(std::shared_ptr<const platform::SettingsStore> settings, ActivityLog log,
              std::uint16_t port = kSmtpPort,
              std::chrono::milliseconds time_limit = kSmtpTimeLimit);

  // When mail/start is on, starts a MailThread for the mail and returns at once. The thread
  // reads mail/server, mail/from and mail/to when it runs, sends once and logs
  // "thread_mail exception: " + the reason if that fails. A failure to start it is logged
  // here as "mail exception:" + the reason.
  void StartMail(std::string subject, std::string body);

 private:
  std::shared_ptr<const platform::SettingsStore> settings_;
  ActivityLog log_;
  std::uint16_t port_;
  std::chrono::milliseconds time_limit_;
};

}  // namespace hw::alerts
