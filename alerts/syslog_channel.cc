#include "alerts/syslog_channel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/unique_fd.h"

namespace hw::alerts {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

sockaddr_in resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int e = getaddrinfo(host.c_str(), nullptr, &hints, &found); e != 0) {
    throw SyslogError("syslog host '" + host + "': " + gai_strerror(e));
  }
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  address.sin_port = htons(port);
  return address;
}

// Where to cut text to at most max bytes without splitting a UTF-8 character: a cut that
// would leave a lead byte without all its continuation bytes moves back before the lead byte.
// Text that is not UTF-8 (Latin-1 names) is cut at max, as before.
std::size_t utf8_cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t lead = max;
  while (lead > 0 && max - lead < 3 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) {
    --lead;
  }
  const auto byte = static_cast<unsigned char>(text[lead]);
  const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  return lead + length > max ? lead : max;
}

[[noreturn]] void fail(const std::string& host, const char* step) {
  throw SyslogError("syslog to '" + host + "': " + step + ": " + std::strerror(errno));
}

}  // namespace

std::string syslog_datagram(std::string_view text, std::chrono::system_clock::time_point when,
                            std::string_view host_field) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string datagram = "<135>";
  datagram += stamp;
  datagram += ' ';
  datagram += host_field;
  datagram += ' ';
  datagram += text;
  datagram.resize(utf8_cut(datagram, kMaxSyslogBytes));
  return datagram;
}

void SyslogChannel::SendSyslog(const std::string& host, std::string_view text) {
  try {
    send_datagram(host, text);
  } catch (...) {
    counts_.count(counts_.failed);
    throw;
  }
  counts_.count(counts_.sent);
}

void SyslogChannel::send_datagram(const std::string& host, std::string_view text) {
  std::scoped_lock lock(send_mutex_);
  const sockaddr_in target = resolve(host, port_);
  platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) fail(host, "socket");
  // Connecting a datagram socket sends nothing; it lets the kernel pick the source address,
  // which is the address the syslog host sees us by.
  if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    fail(host, "connect");
  }
  sockaddr_in local{};
  socklen_t local_size = sizeof local;
  if (getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    fail(host, "getsockname");
  }
  char local_text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, local_text, sizeof local_text);

  const std::string datagram = syslog_datagram(text, std::chrono::system_clock::now(), local_text);
  if (send(socket.get(), datagram.data(), datagram.size(), 0) < 0) fail(host, "send");
}

}  // namespace hw::alerts
