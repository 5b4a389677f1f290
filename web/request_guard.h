#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hw::platform {
class SystemState;
}

namespace hw::web {

struct WebRequest;

// The command pages that change the table or the settings: only the server's own pages and
// a user typing the address may call them.
bool ChangesState(std::string_view path);

// True when a browser says the request was made by another site's page: Sec-Fetch-Site
// "cross-site" or "same-site", or, without that header, an Origin or Referer whose host and
// port differ from the Host header (an Origin of "null" counts as foreign).
bool IsCrossSite(const WebRequest& request);

// The host of a Host header value without its port, brackets (IPv6), trailing dot or letter
// case: "[::1]:9090" gives "::1", "Box.Lan.:80" gives "box.lan".
std::string HostOfHeader(std::string_view host);

// Whether a configured web/password has a form CheckPassword understands: any text that is
// not a hash, "sha256:" with 64 hex digits, or a crypt(3) hash ("$y$", "$2b$", "$6$", ...).
bool IsPasswordForm(std::string_view configured);

// Whether given is the password configured describes: the text itself, "sha256:" and the hex
// SHA-256 of the password, or a crypt(3) hash of it (begins with "$"). Takes the same time
// whichever byte differs.
bool CheckPassword(std::string_view given, std::string_view configured);

// The user and password of an "Authorization: Basic ..." value; none when it is not one.
struct Credentials {
  std::string user;
  std::string password;
};
std::optional<Credentials> BasicCredentials(std::string_view authorization);

// Whether an Authorization header carries the configured user and password. A slow hash
// (yescrypt, bcrypt) costs tens of milliseconds, and a browser sends the same header with every
// request: the last kRemembered headers found right are remembered, as digests under a key
// made at construction (never the password), and pass without the hash. Any thread.
class LoginCheck {
 public:
  static constexpr std::size_t kRemembered = 16;

  // password in any form CheckPassword reads.
  LoginCheck(std::string user, std::string password);

  struct Result {
    bool accepted = false;
    bool had_credentials = false;  // a Basic pair was sent, right or wrong
  };
  Result Check(std::string_view authorization);

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest digest(std::string_view authorization) const;

  const std::string user_;
  const std::string password_;
  Digest key_{};
  // Guards remembered_ and next_.
  std::mutex mutex_;
  std::vector<Digest> remembered_;
  std::size_t next_ = 0;  // the slot the next right header takes once all are used
};

// Answers whether a Host header names this machine: an address of one of its interfaces
// (looked up again once the list is older than max_age) or a name it had at construction.
// Any thread; the SystemState must outlive it.
class MachineNames {
 public:
  static constexpr std::chrono::seconds kMaxAge{5};

  // Reads the host names now; may block on the resolver.
  explicit MachineNames(const platform::SystemState& system,
                        std::chrono::steady_clock::duration max_age = kMaxAge);

  bool Names(std::string_view host_header) const;

 private:
  const platform::SystemState& system_;
  const std::chrono::steady_clock::duration max_age_;
  const std::vector<std::string> names_;  // lower case
  // Guards addresses_ and read_at_.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> addresses_;
  mutable std::optional<std::chrono::steady_clock::time_point> read_at_;
};

}  // namespace hw::web
