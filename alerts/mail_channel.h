#pragma once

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

// One mail waiting to be sent.
struct tmail {
  std::string Subject;
  std::string Body;
};

// The line that ends every alert mail: CR LF CR LF, "All hosts here http://", the host name,
// ":", web/port and "/".
std::string mail_footer(const platform::Settings& settings);

// Sends one message over SMTP to port 25 of server (port is for tests only): no TLS, no
// authentication, 300 ms to connect, one connection for this message alone. from is one
// mailbox, to a comma-separated list, each of its addresses one recipient; host_name goes into
// the Message-ID. Blocks until the server has answered. Returns true when the server accepted
// the message; throws MailError otherwise.
bool SendMail(const std::string& server, const std::string& from, const std::string& to,
              const std::string& body, const std::string& subject, bool plain,
              std::string_view host_name, std::uint16_t port = kSmtpPort);

// The mail channel: one detached worker thread and one SMTP connection per mail. Any thread.
class MailChannel {
 public:
  // The settings are shared with the worker threads, which may outlive the channel.
  MailChannel(std::shared_ptr<const platform::SettingsStore> settings, ActivityLog log,
              std::uint16_t port = kSmtpPort);

  // When mail/start is on, starts a MailThread for the mail and returns at once. The thread
  // reads mail/server, mail/from and mail/to when it runs, sends once and logs
  // "thread_mail exception: " + the reason if that fails. A failure to start it is logged
  // here as "mail exception:" + the reason.
  void StartMail(std::string subject, std::string body);

 private:
  std::shared_ptr<const platform::SettingsStore> settings_;
  ActivityLog log_;
  std::uint16_t port_;
};

}  // namespace hw::alerts
