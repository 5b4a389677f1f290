#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace hw::web {

struct HttpAnswer {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case); "" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return "";
  }
};

// A plain TCP client on 127.0.0.1 that writes raw request text and reads answers. Every read
// gives up after the receive deadline. source, when given, is the loopback address it
// connects from ("127.0.0.2").
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10),
                      const char* source = nullptr)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_.get() < 0) throw std::runtime_error("socket failed");
    if (source != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
          bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        throw std::runtime_error("bind failed");
      }
    }
    timeval timeout{};
    timeout.tv_sec = deadline.count() / 1000;
    timeout.tv_usec = (deadline.count() % 1000) * 1000;
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
  }

  // False when the server has closed the connection.
  bool send_text(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One whole answer; nullopt when the connection ends or the deadline passes first. An answer
  // to HEAD has no body, whatever its Content-Length says.
  std::optional<HttpAnswer> read_answer(bool head = false) {
    std::size_t header_end;
    while ((header_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) return std::nullopt;
    }
    HttpAnswer answer;
    const std::string head_text = pending_.substr(0, header_end);
    pending_.erase(0, header_end + 4);
    std::size_t line_end = head_text.find("\r\n");
    const std::string status_line = head_text.substr(0, line_end);
    answer.status = std::stoi(status_line.substr(9, 3));
    answer.reason = status_line.size() > 13 ? status_line.substr(13) : "";
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head_text.find("\r\n", start);
      const std::string line = head_text.substr(start, line_end - start);
      const std::size_t colon = line.find(':');
      std::size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      answer.headers.emplace_back(line.substr(0, colon), line.substr(value));
    }
    if (!head) {
      const std::string length = answer.header("Content-Length");
      const std::size_t bytes = length.empty() ? 0 : std::stoul(length);
      while (pending_.size() < bytes) {
        if (!receive()) return std::nullopt;
      }
      answer.body = pending_.substr(0, bytes);
      pending_.erase(0, bytes);
    }
    return answer;
  }

  // Everything the server sends until it closes the connection (or the deadline passes), what
  // is pending included; with on_bytes, handed over as it comes instead of kept.
  std::string read_to_end(const std::function<void(std::string_view)>& on_bytes = {}) {
    std::string all = std::exchange(pending_, std::string());
    if (on_bytes) on_bytes(std::exchange(all, std::string()));
    while (receive()) {
      if (on_bytes) {
        on_bytes(pending_);
      } else {
        all += pending_;
      }
      pending_.clear();
    }
    return all;
  }

  // Whether the server closes the connection without sending a byte (an end of stream or a
  // reset before the deadline).
  bool closed_without_bytes() {
    char byte;
    const ssize_t n = recv(fd_.get(), &byte, 1, 0);
    return pending_.empty() && (n == 0 || (n < 0 && errno == ECONNRESET));
  }

 private:
  bool receive() {
    char chunk[4096];
    const ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  platform::UniqueFd fd_;
  std::string pending_;
};

// One request on a fresh connection.
inline std::optional<HttpAnswer> fetch(std::uint16_t port, const std::string& request,
                                       bool head = false) {
  HttpClient client(port);
  if (!client.send_text(request)) return std::nullopt;
  return client.read_answer(head);
}

inline std::string get_request(std::string_view target, std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra_headers) +
         "\r\n";
}

}  // namespace hw::web
