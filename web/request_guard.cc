/*
 * Guards requests to the web server. It checks the Host header and cross-site headers, tells
 * password forms apart, checks passwords and parses Basic credentials. Four stateful helpers build
 * on these. LoginCheck verifies a header and keeps an HMAC of it, so a repeated header skips the
 * hash. LoginThrottle counts wrong pairs per address and blocks the address for a time that
 * doubles with each block. LoginQueue runs submitted checks one at a time on its own thread.
 * MachineNames says whether a Host names this machine, caching the local addresses for a while.
 * Each helper locks its own mutex around its shared state.
 */
#include "web/request_guard.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/system_state.h"
#include "web/file_server.h"

namespace hw::web {
namespace {

constexpr std::string_view kSha256Prefix = "sha256:";
constexpr std::size_t kSha256HexDigits = 64;

// Each byte goes to tolower through unsigned char, so bytes above 127 never arrive as negative
// values.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == prefix;
}

// host[:port] in lower case, without the scheme's default port.
std::string authority(std::string_view text, std::string_view scheme) {
  const std::string out = lower(text);
  const std::string_view default_port = scheme == "https" ? ":443" : ":80";
  std::string_view kept = out;
  if (kept.ends_with(default_port)) kept.remove_suffix(default_port.size());
  return std::string(kept);
}

// Whether an Origin ("http://box:9090") or Referer ("http://box:9090/x?y") names the host
// and port of the Host header.
bool names_request_host(std::string_view url, const WebRequest& request) {
  // The authority runs from "://" to the first '/', '?' or '#'. With no scheme separator, or a
  // request without Host, nothing matches, and IsCrossSite then treats the request as cross-site.
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || !request.has_host) return false;
  const std::string scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // A user part ("http://a@box/") is not a host.
  if (rest.find('@') != std::string_view::npos) return false;
  return !rest.empty() && authority(rest, scheme) == authority(request.host, scheme);
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

std::string hex(const std::array<unsigned char, SHA256_DIGEST_LENGTH>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Same length and same bytes, in a time that does not depend on where they differ.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// crypt(3)'s result for the password in the hash's method and salt; none when the library
// does not know the method or the hash is malformed (it then answers with a text
// starting "*").
std::optional<std::string> crypt_text(std::string_view password, std::string_view hash) {
  // crypt_r keeps its working state in the crypt_data it is given, so each call has its own and
  // concurrent calls share none.
  const auto data = std::make_unique<crypt_data>();
  const char* result =
      crypt_r(std::string(password).c_str(), std::string(hash).c_str(), data.get());
  if (result == nullptr || result[0] == '*') return std::nullopt;
  return std::string(result);
}

}  // namespace

// Exact matches only, so a trailing slash or a different case is not counted as a page that
// changes state.
bool ChangesState(std::string_view path) {
  return path == "/delete" || path == "/reset" || path == "/wakeup" || path == "/config";
}

// Sec-Fetch-Site decides when present: "cross-site" and "same-site" count as cross-site, any other
// value does not. Without it, Origin is checked before Referer. A request carrying none of the
// three is not cross-site.
bool IsCrossSite(const WebRequest& request) {
  if (!request.sec_fetch_site.empty()) {
    const std::string site = lower(request.sec_fetch_site);
    return site == "cross-site" || site == "same-site";
  }
  if (!request.origin.empty()) return !names_request_host(request.origin, request);
  if (!request.referer.empty()) return !names_request_host(request.referer, request);
  return false;
}

// Reduces a Host value to a bare lower-case name: "[::1]:8080" gives "::1", and "Box.Example.:80"
// gives "box.example". An unclosed bracket keeps everything after '['. One trailing dot is
// dropped.
std::string HostOfHeader(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    const std::size_t close = name.find(']');
    name = close == std::string_view::npos ? name.substr(1) : name.substr(1, close - 1);
  } else if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (name.ends_with('.')) name.remove_suffix(1);
  return lower(name);
}

// Accepts a bracketed IPv6 literal that inet_pton parses, or a name made of letters, digits,
// "-._~!$&'()*+,;=" and percent escapes. Either may be followed by ':' and digits; only the port's
// characters are checked, not its value.
bool IsValidHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    in6_addr address{};
    if (inet_pton(AF_INET6, std::string(host.substr(1, close - 1)).c_str(), &address) != 1) {
      return false;
    }
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
    const std::string_view name = host.substr(0, colon);
    // An IPv4 address is a registered name by these characters too.
    for (std::size_t i = 0; i < name.size(); ++i) {
      const auto c = static_cast<unsigned char>(name[i]);
      // A percent sign needs two hex digits after it inside the name. "a%4" fails because only one
      // digit follows.
      if (c == '%') {
        if (i + 2 >= name.size() || !std::isxdigit(static_cast<unsigned char>(name[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
          return false;
        }
        i += 2;
      } else if (!std::isalnum(c) && std::strchr("-._~!$&'()*+,;=", c) == nullptr) {
        return false;
      }
    }
  }
  return std::all_of(port.begin(), port.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

// "sha256:" needs exactly 64 hex digits after it. A text starting with '$' must be a hash that
// crypt accepts, tried with the empty password. Any other text is a plain password.
bool IsPasswordForm(std::string_view configured) {
  if (configured.starts_with(kSha256Prefix)) {
    const std::string_view digits = configured.substr(kSha256Prefix.size());
    return digits.size() == kSha256HexDigits && is_hex(digits);
  }
  if (configured.starts_with('$')) return crypt_text("", configured).has_value();
  return true;
}

// A given password holding NUL is refused before any check, since crypt_r and the C strings built
// from it stop at the first NUL. The configured digest is lower-cased, so upper-case hex matches
// too.
bool CheckPassword(std::string_view given, std::string_view configured) {
  if (given.find('\0') != std::string_view::npos) return false;
  if (configured.starts_with(kSha256Prefix)) {
    return equal_in_constant_time(hex(sha256(given)),
                                  lower(configured.substr(kSha256Prefix.size())));
  }
  if (configured.starts_with('$')) {
    const std::optional<std::string> computed = crypt_text(given, configured);
    // Comparing crypt's whole output with the configured hash checks the method, salt and digest
    // together.
    return computed && equal_in_constant_time(*computed, configured);
  }
  // Digests have one length, so the time does not tell the password's length either.
  const auto a = sha256(given);
  const auto b = sha256(configured);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Accepts "Basic" in any case, then base64 whose length is a multiple of four; spaces around it
// are trimmed. The user ends at the first colon, so the password may contain colons. For example,
// 8 characters ending in "==" decode to 6 bytes, of which 2 are padding, leaving 4.
std::optional<Credentials> BasicCredentials(std::string_view authorization) {
  constexpr std::string_view kScheme = "basic ";
  if (!starts_with_ignoring_case(authorization, kScheme)) return std::nullopt;
  std::string_view encoded = authorization.substr(kScheme.size());
  while (encoded.starts_with(' ')) encoded.remove_prefix(1);
  while (encoded.ends_with(' ')) encoded.remove_suffix(1);
  if (encoded.empty() || encoded.size() % 4 != 0) return std::nullopt;
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                     reinterpret_cast<const unsigned char*>(encoded.data()),
                                     static_cast<int>(encoded.size()));
  if (length < 0) return std::nullopt;
  // The decoder counts the padding's bytes as zeros.
  std::size_t padding = 0;
  while (padding < 2 && encoded[encoded.size() - 1 - padding] == '=') ++padding;
  decoded.resize(static_cast<std::size_t>(length) - padding);
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

LoginCheck::LoginCheck(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  // Each LoginCheck gets its own random HMAC key, so the remembered digests are neither the
  // headers themselves nor comparable across instances.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    throw std::runtime_error("no random bytes for the login check");
  }
}

LoginCheck::Digest LoginCheck::digest(std::string_view authorization) const {
  Digest out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(authorization.data()), authorization.size(),
       out.data(), &length);
  return out;
}

LoginCheck::Result LoginCheck::Check(std::string_view authorization) {
  // A header that is not Basic credentials gives a default Result. Otherwise the second member is
  // true, and the first says whether the pair passed, trying the remembered digests before the
  // password check.
  if (!BasicCredentials(authorization)) return {};
  return {Remembered(authorization) || Verify(authorization), true};
}

bool LoginCheck::Remembered(std::string_view authorization) const {
  // The HMAC is computed before taking the lock, so the mutex is held only for the scan. Each
  // comparison takes constant time.
  const Digest given = digest(authorization);
  std::scoped_lock lock(mutex_);
  for (const Digest& known : remembered_) {
    if (CRYPTO_memcmp(known.data(), given.data(), given.size()) == 0) return true;
  }
  return false;
}

bool LoginCheck::Verify(std::string_view authorization) {
  const auto credentials = BasicCredentials(authorization);
  if (!credentials) return false;
  // Both compared every time, so the time does not tell which was wrong.
  const bool user_matches = credentials->user == user_;
  const bool password_matches = CheckPassword(credentials->password, password_);
  if (!user_matches || !password_matches) return false;
  const Digest given = digest(authorization);
  std::scoped_lock lock(mutex_);
  // The remembered digests form a ring of kRemembered. Once it is full, next_ points at the oldest
  // entry, which the new digest replaces. For example, with kRemembered at 4, the fifth success
  // overwrites slot 0 and the sixth overwrites slot 1.
  if (remembered_.size() < kRemembered) {
    remembered_.push_back(given);
  } else {
    remembered_[next_] = given;
    next_ = (next_ + 1) % kRemembered;
  }
  return true;
}

LoginThrottle::LoginThrottle(std::size_t max_addresses) : max_addresses_(max_addresses) {}

LoginThrottle::Clock::duration LoginThrottle::Blocked(const std::string& address,
                                                      Clock::time_point now) const {
  std::scoped_lock lock(mutex_);
  const auto found = entries_.find(address);
  // Zero when the address has no entry or its block has ended; otherwise the time left on the
  // block.
  if (found == entries_.end() || found->second.blocked_until <= now) return {};
  return found->second.blocked_until - now;
}

// Within a window of kWindow, the kWrongPairs-th wrong pair starts a block of next_block, and the
// count restarts. next_block then doubles up to kLongestBlock, so a block of length d makes the
// next one 2d until the cap is reached.
void LoginThrottle::Wrong(const std::string& address, Clock::time_point now) {
  std::scoped_lock lock(mutex_);
  auto found = entries_.find(address);
  if (found == entries_.end()) {
    // At max_addresses_ entries, the entry heard from least recently is dropped to make room for
    // the new address.
    if (entries_.size() >= max_addresses_) {
      // One scan per new address while full; an attacker with many addresses gains a fresh
      // count with each anyway, so forgetting the quietest costs little.
      auto quietest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.last_heard < quietest->second.last_heard) quietest = it;
      }
      entries_.erase(quietest);
    }
    Entry fresh;
    fresh.window_start = now;
    found = entries_.emplace(address, fresh).first;
  }
  Entry& entry = found->second;
  entry.last_heard = now;
  // A pair checked while its address is blocked was sent before the block: already judged.
  if (entry.blocked_until > now) return;
  // Quiet for the longest block since the last one ended: the next starts short again.
  if (entry.blocked_until != Clock::time_point() && now - entry.blocked_until >= kLongestBlock) {
    entry.next_block = kFirstBlock;
  }
  // A window older than kWindow starts over, so wrong pairs spread more thinly than kWrongPairs
  // per window never cause a block.
  if (now - entry.window_start >= kWindow) {
    entry.window_start = now;
    entry.wrong = 0;
  }
  if (++entry.wrong < kWrongPairs) return;
  entry.blocked_until = now + entry.next_block;
  entry.next_block = std::min<Clock::duration>(entry.next_block * 2, kLongestBlock);
  entry.wrong = 0;
  entry.window_start = now;
}

void LoginThrottle::Right(const std::string& address) {
  std::scoped_lock lock(mutex_);
  // A right pair forgets the address, clearing both its count and its doubled block length.
  entries_.erase(address);
}

std::size_t LoginThrottle::addresses() const {
  std::scoped_lock lock(mutex_);
  return entries_.size();
}

LoginQueue::LoginQueue(std::size_t max_waiting)
    : max_waiting_(max_waiting), thread_([this](std::stop_token stop) { run(stop); }) {}

LoginQueue::~LoginQueue() {
  thread_.request_stop();
  thread_.join();
  // The waiting checks are destroyed with waiting_, on this thread.
}

// Returns false when max_waiting_ checks are already waiting. The notify comes after the lock is
// released.
bool LoginQueue::Submit(std::function<void()> check) {
  {
    std::scoped_lock lock(mutex_);
    if (waiting_.size() >= max_waiting_) return false;
    waiting_.push_back(std::move(check));
  }
  ready_.notify_one();
  return true;
}

// Each check runs outside the lock, so Submit is not held up while a hash is computed. The wait
// returns false once a stop is requested.
void LoginQueue::run(std::stop_token stop) {
  while (true) {
    std::function<void()> check;
    {
      std::unique_lock lock(mutex_);
      // Stopping drops the checks still waiting: each would hold the shutdown for its hash.
      if (!ready_.wait(lock, stop, [this] { return !waiting_.empty(); }) || stop.stop_requested()) {
        return;
      }
      check = std::move(waiting_.front());
      waiting_.pop_front();
    }
    check();
  }
}

MachineNames::MachineNames(const platform::SystemState& system,
                           std::chrono::steady_clock::duration max_age)
    : system_(system), max_age_(max_age), names_([&system] {
        // Browsers keep "localhost" to the loopback interface: no other site can rebind it.
        std::vector<std::string> names = {"localhost"};
        // The host names are read once, here, and reduced the same way as a Host header. The
        // addresses are read later and refreshed after max_age.
        for (const std::string& name : system.LocalHostNames()) names.push_back(HostOfHeader(name));
        return names;
      }()) {}

// Checks the fixed names first, then the cached addresses while they are younger than max_age_.
// Otherwise it reads the addresses again, stores them with the time of reading and answers from
// the fresh list. A Host that reduces to empty never matches.
bool MachineNames::Names(std::string_view host_header) const {
  const std::string host = HostOfHeader(host_header);
  if (host.empty()) return false;
  if (std::find(names_.begin(), names_.end(), host) != names_.end()) return true;
  {
    std::scoped_lock lock(mutex_);
    if (read_at_ && std::chrono::steady_clock::now() - *read_at_ < max_age_) {
      return std::find(addresses_.begin(), addresses_.end(), host) != addresses_.end();
    }
  }
  // Read outside the lock: getifaddrs may take a while, and two readers at once do no harm.
  std::vector<std::string> addresses = system_.LocalAddresses();
  // Lower-cased so that IPv6 addresses compare equal to HostOfHeader's lower-case result.
  for (std::string& address : addresses) address = lower(address);
  const bool found = std::find(addresses.begin(), addresses.end(), host) != addresses.end();
  std::scoped_lock lock(mutex_);
  addresses_ = std::move(addresses);
  read_at_ = std::chrono::steady_clock::now();
  return found;
}

}  // namespace hw::web
