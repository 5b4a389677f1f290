#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hw::platform {
class SettingsStore;
}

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

// The syslog sender: one datagram per alert to options/syslog_host, which is resolved again at
// each send. Sends are serialized. Any thread.
class SyslogChannel {
 public:
  static constexpr std::uint16_t kSyslogPort = 514;

  // The settings store must outlive the channel. port is for tests only.
  explicit SyslogChannel(const platform::SettingsStore& settings, std::uint16_t port = kSyslogPort);

  // When options/syslog is on, sends the text as one datagram; otherwise does nothing. The
  // host field is this machine's IPv4 address on the route to the syslog host. Throws
  // SyslogError when the host cannot be resolved or the datagram cannot be sent.
  void SendSyslog(std::string_view text);

 private:
  const platform::SettingsStore& settings_;
  const std::uint16_t port_;
  // Keeps sends from different threads apart.
  std::mutex send_mutex_;
};

}  // namespace hw::alerts
