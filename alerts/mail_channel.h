#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "alerts/activity_log.h"
#include "alerts/delivery_counts.h"
#include "platform/bounded_workers.h"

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

// Where one mail goes: the SMTP server, the sender, the comma-separated recipients, and this
// machine's name for the Message-ID.
struct MailRoute {
  std::string server;
  std::string from;
  std::string to;
  std::string host_name;
};

// Starts alert mails. Implementations: MailChannel, and a recording fake for tests.
class MailSender {
 public:
  virtual ~MailSender() = default;
  // Sends the mail on a worker of its own and returns at once; the worker logs
  // "thread_mail exception: " + the reason if sending fails. Throws when the worker cannot be
  // started.
  virtual void StartMail(MailRoute route, tmail mail) = 0;
};

// Mail sessions at once. Each holds a thread, a socket and, with a server that has fallen
// silent, up to kSmtpTimeLimit; alert mails take about a second each, so four keep pace with
// far more new stations than a network sees outside a storm.
inline constexpr std::size_t kMaxMailSessions = 4;
// Mails waiting behind them: a few kilobytes each; a few minutes' worth at the usual pace,
// beyond which a mail about a storm says little that the count of those not sent does not.
inline constexpr std::size_t kMaxQueuedMails = 1000;

// The mail channel: one SMTP connection per mail, on at most kMaxMailSessions detached worker
// threads (MailThread) with at most kMaxQueuedMails mails waiting for them. A mail beyond that is
// not sent, only counted; while the count is non-zero it is logged once a minute, and once more
// when the channel is destroyed, as "N mails not sent: too many at once". Destroying the channel
// does not wait for mails still being sent or waiting; Finish does, for a bounded time. Any
// thread.
class MailChannel final : public MailSender {
 public:
  // port, time_limit, limits and report_interval are for tests only.
  explicit MailChannel(
      ActivityLog log, std::uint16_t port = kSmtpPort,
      std::chrono::milliseconds time_limit = kSmtpTimeLimit,
      platform::WorkerLimits limits = {.running = kMaxMailSessions, .waiting = kMaxQueuedMails},
      std::chrono::milliseconds report_interval = platform::BoundedWorkers::kReportInterval);

  // Queues the mail, or counts it when too many are under way.
  void StartMail(MailRoute route, tmail mail) override;

  // At stop: gives the mails waiting and under way until the deadline; those still waiting or
  // under way then are counted as "N mails not sent: stopping". Returns that count.
  std::size_t Finish(std::chrono::steady_clock::time_point deadline);

  // Mails the server accepted, mails that failed (or whose worker could not start), and mails
  // refused because too many were under way.
  const DeliveryCounts& counts() const { return *counts_; }

 private:
  ActivityLog log_;
  std::shared_ptr<DeliveryCounts> counts_ = std::make_shared<DeliveryCounts>();
  std::uint16_t port_;
  std::chrono::milliseconds time_limit_;
  platform::BoundedWorkers workers_;
};

}  // namespace hw::alerts
