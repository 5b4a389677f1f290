/*
 * Builds and broadcasts Wake-on-LAN magic packets. An address text first loses its separators in
 * without_mac_separators, then magic_packet reads six hex pairs and lays out the 102 bytes, and
 * SendWakeOnLan opens a datagram socket with broadcast allowed, sends the packet once and reports
 * through the log callback. Any request text that reaches the log passes through printable first.
 */
#include "web/wake_on_lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "platform/unique_fd.h"

namespace hw::web {
namespace {

constexpr std::uint16_t kDiscardPort = 7;

// Returns -1 for any character that is not a hex digit, which magic_packet turns into a rejected
// pair.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Request text goes into the log: a control character must not start a line of its own.
std::string printable(std::string_view text) {
  // Bytes below 0x20 and DEL become '?'. Bytes of 0x80 and above are kept.
  std::string shown(text);
  std::replace_if(
      shown.begin(), shown.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, '?');
  return shown;
}

// Reads errno, so it must run right after the failed call, before anything else can change it.
void log_failed_step(const std::function<void(std::string_view)>& log, std::string_view step) {
  log("wakeup:" + std::string(step) + " failed: " + std::strerror(errno));
}

}  // namespace

std::string without_mac_separators(std::string_view mac_text) {
  std::string digits;
  for (const char c : mac_text) {
    if (c != ' ' && c != ':' && c != '-' && c != '.') digits += c;
  }
  return digits;
}

MagicPacket magic_packet(std::string_view mac_digits) {
  std::array<std::uint8_t, 6> mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) {
    // The clamp keeps substr in range. With 11 digits, pair 5 is the lone eleventh digit and is
    // read alone. With 10 digits, that pair is empty and is rejected.
    const std::string_view pair = mac_digits.substr(std::min(2 * i, mac_digits.size()), 2);
    // -1 sticks once set, so a single bad digit rejects the whole pair.
    int value = pair.empty() ? -1 : 0;
    for (const char c : pair) {
      const int digit = hex_value(c);
      value = digit < 0 || value < 0 ? -1 : value * 16 + digit;
    }
    if (value < 0) {
      throw std::invalid_argument("'" + printable(pair) + "' is not a valid hexadecimal number");
    }
    mac[i] = static_cast<std::uint8_t>(value);
  }
  MagicPacket packet;
  // Copy k starts at byte 6k, so the sixteenth copy ends at 6·16+6 = 102, the array's size.
  std::fill_n(packet.begin(), 6, 0xFF);
  for (std::size_t copy = 1; copy <= 16; ++copy) {
    std::copy(mac.begin(), mac.end(), packet.begin() + static_cast<std::ptrdiff_t>(6 * copy));
  }
  return packet;
}

bool SendWakeOnLan(std::string_view mac_text, const std::function<void(std::string_view)>& log) {
  bool sent = false;
  try {
    const std::string digits = without_mac_separators(mac_text);
    const MagicPacket packet = magic_packet(digits);
    {
      const platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      // A failed socket is logged, not thrown; every later step checks the descriptor, skips, and
      // leaves sent false.
      if (fd.get() < 0) log_failed_step(log, "socket");
      const int on = 1;
      // A failed setsockopt is logged, but sendto is still tried.
      if (fd.get() >= 0 && setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        log_failed_step(log, "setsockopt");
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kDiscardPort);
      to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
      if (fd.get() >= 0) {
        sent = sendto(fd.get(), packet.data(), packet.size(), 0,
                      reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0;
        if (!sent) log_failed_step(log, "sendto");
      }
    }
    // One line per call, and a true one: a failed step has said what went wrong.
    if (sent) log("Sent WOL to " + printable(digits));
  } catch (const std::exception& e) {
    // Catches the invalid_argument from magic_packet and any other std::exception, so nothing
    // escapes and sent stays false.
    log(std::string("wakeup:") + e.what());
  }
  return sent;
}

}  // namespace hw::web
