#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "alerts/delivery_counts.h"

namespace hw::alerts {

// A syslog host that cannot be resolved or a datagram that cannot be sent.
class SyslogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest datagram sent; a longer message is cut.
inline constexpr std::size_t kMaxSyslogBytes = 1024;

// One RFC 3164 message: "<135>" (facility local0, severity debug), the local time as
// "Mmm dd hh:mm:ss" with the day padded by a blank, a blank, the host field, a blank and the
// text exactly, the whole cut to kMaxSyslogBytes.
std::string syslog_datagram(std::string_view text, std::chrono::system_clock::time_point when,
                            std::string_view host_field);

// Sends alert texts to a syslog host. Implementations: SyslogChannel, and a recording fake for
// tests.
class SyslogSender {
 public:
  virtual ~SyslogSender() = default;
  // Sends the text as one datagram to host (a name or an address). Throws SyslogError when the
  // host cannot be resolved or the datagram cannot be sent.
  virtual void SendSyslog(const std::string& host, std::string_view text) = 0;
};

// The syslog sender over UDP: one datagram per alert, the host resolved again at each send,
// the host field this machine's IPv4 address on the route to it. Sends are serialized. Any
// thread.
class SyslogChannel final : public SyslogSender {
 public:
  static constexpr std::uint16_t kSyslogPort = 514;
  // port is for tests only.
  explicit SyslogChannel(std::uint16_t port = kSyslogPort) : port_(port) {}

  void SendSyslog(const std::string& host, std::string_view text) override;

  // Datagrams sent and sends that failed; never refused.
  const DeliveryCounts& counts() const { return counts_; }

 private:
  void send_datagram(const std::string& host, std::string_view text);

  const std::uint16_t port_;
  DeliveryCounts counts_;
  // Keeps sends from different threads apart.
  std::mutex send_mutex_;
};

}  // namespace hw::alerts
