#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// Whether a Host header value is host[:port]: a registered name (letters, digits and
// - . _ ~ ! $ & ' ( ) * + , ; = or %XX), an IPv4 address, or an IPv6 address in brackets; the
// port, when there is a colon, is digits only.
bool IsValidHost(std::string_view host);

// Whether a configured web/password has a form CheckPassword understands: any text that is
// not a hash, "sha256:" with 64 hex digits, or a crypt(3) hash ("$y$", "$2b$", "$6$", ...).
bool IsPasswordForm(std::string_view configured);

// Whether given is the password configured describes: the text itself, "sha256:" and the hex
// SHA-256 of the password, or a crypt(3) hash of it (begins with "$"). Takes the same time
// whichever byte differs. A given password holding a NUL byte is wrong before any hash:
// crypt(3) would read it only up to that byte.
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
  // Remembered, then Verify.
  Result Check(std::string_view authorization);
  // Whether the header is one found right before; quick (one HMAC).
  bool Remembered(std::string_view authorization) const;
  // Checks the pair with the password's hash, which may take tens of milliseconds, and
  // remembers the header when it is right.
  bool Verify(std::string_view authorization);

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest digest(std::string_view authorization) const;

  const std::string user_;
  const std::string password_;
  Digest key_{};
  // Guards remembered_ and next_.
  mutable std::mutex mutex_;
  std::vector<Digest> remembered_;
  std::size_t next_ = 0;  // the slot the next right header takes once all are used
};

// Wrong logins per client address, and how long an address that sent too many must wait:
// kWrongPairs wrong pairs within kWindow block it for kFirstBlock, and each block that follows
// before the address has been quiet for kLongestBlock lasts twice the one before, up to
// kLongestBlock; a wrong pair checked while blocked does not count. A right login clears the
// address. Keeps at most kMaxAddresses addresses; past them the one least recently heard of is
// forgotten. Any thread; the caller supplies the time.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kWrongPairs = 5;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kFirstBlock{60};
  static constexpr std::chrono::seconds kLongestBlock{3600};
  static constexpr std::size_t kMaxAddresses = 4096;

  explicit LoginThrottle(std::size_t max_addresses = kMaxAddresses);

  // How long the address must still wait; zero when it may try now.
  Clock::duration Blocked(const std::string& address, Clock::time_point now) const;
  void Wrong(const std::string& address, Clock::time_point now);
  void Right(const std::string& address);
  std::size_t addresses() const;

 private:
  struct Entry {
    Clock::time_point window_start;
    std::size_t wrong = 0;  // in the window
    Clock::time_point blocked_until;
    Clock::duration next_block = kFirstBlock;
    Clock::time_point last_heard;
  };

  const std::size_t max_addresses_;
  // Guards entries_.
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The slow checks of logins, one at a time on a thread of its own ("login"), so that a flood of
// guesses neither holds the server's I/O threads nor takes more than one core. At most
// max_waiting checks wait; the owner refuses the rest at once. Any thread.
class LoginQueue {
 public:
  static constexpr std::size_t kMaxWaiting = 8;

  explicit LoginQueue(std::size_t max_waiting = kMaxWaiting);
  // Finishes the check running, drops those waiting (destroying what they hold) and joins.
  ~LoginQueue();
  LoginQueue(const LoginQueue&) = delete;
  LoginQueue& operator=(const LoginQueue&) = delete;

  // Queues check to run on the login thread; false, dropping it, when max_waiting wait already.
  // check must not throw.
  bool Submit(std::function<void()> check);

 private:
  void run(std::stop_token stop);

  const std::size_t max_waiting_;
  // Guards waiting_.
  std::mutex mutex_;
  std::deque<std::function<void()>> waiting_;
  std::condition_variable_any ready_;
  std::jthread thread_;  // last: it uses the members above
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
