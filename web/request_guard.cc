#include "web/request_guard.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "platform/system_state.h"
#include "web/file_server.h"

namespace hw::web {
namespace {

constexpr std::string_view kSha256Prefix = "sha256:";
constexpr std::size_t kSha256HexDigits = 64;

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
  const auto data = std::make_unique<crypt_data>();
  const char* result =
      crypt_r(std::string(password).c_str(), std::string(hash).c_str(), data.get());
  if (result == nullptr || result[0] == '*') return std::nullopt;
  return std::string(result);
}

}  // namespace

bool ChangesState(std::string_view path) {
  return path == "/delete" || path == "/reset" || path == "/wakeup" || path == "/config";
}

bool IsCrossSite(const WebRequest& request) {
  if (!request.sec_fetch_site.empty()) {
    const std::string site = lower(request.sec_fetch_site);
    return site == "cross-site" || site == "same-site";
  }
  if (!request.origin.empty()) return !names_request_host(request.origin, request);
  if (!request.referer.empty()) return !names_request_host(request.referer, request);
  return false;
}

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

bool IsPasswordForm(std::string_view configured) {
  if (configured.starts_with(kSha256Prefix)) {
    const std::string_view digits = configured.substr(kSha256Prefix.size());
    return digits.size() == kSha256HexDigits && is_hex(digits);
  }
  if (configured.starts_with('$')) return crypt_text("", configured).has_value();
  return true;
}

bool CheckPassword(std::string_view given, std::string_view configured) {
  if (configured.starts_with(kSha256Prefix)) {
    return equal_in_constant_time(hex(sha256(given)),
                                  lower(configured.substr(kSha256Prefix.size())));
  }
  if (configured.starts_with('$')) {
    const std::optional<std::string> computed = crypt_text(given, configured);
    return computed && equal_in_constant_time(*computed, configured);
  }
  // Digests have one length, so the time does not tell the password's length either.
  const auto a = sha256(given);
  const auto b = sha256(configured);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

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
  const auto credentials = BasicCredentials(authorization);
  if (!credentials) return {};
  const Digest given = digest(authorization);
  {
    std::scoped_lock lock(mutex_);
    for (const Digest& known : remembered_) {
      if (CRYPTO_memcmp(known.data(), given.data(), given.size()) == 0) return {true, true};
    }
  }
  // Both compared every time, so the time does not tell which was wrong.
  const bool user_matches = credentials->user == user_;
  const bool password_matches = CheckPassword(credentials->password, password_);
  if (!user_matches || !password_matches) return {false, true};
  std::scoped_lock lock(mutex_);
  if (remembered_.size() < kRemembered) {
    remembered_.push_back(given);
  } else {
    remembered_[next_] = given;
    next_ = (next_ + 1) % kRemembered;
  }
  return {true, true};
}

MachineNames::MachineNames(const platform::SystemState& system,
                           std::chrono::steady_clock::duration max_age)
    : system_(system), max_age_(max_age), names_([&system] {
        // Browsers keep "localhost" to the loopback interface: no other site can rebind it.
        std::vector<std::string> names = {"localhost"};
        for (const std::string& name : system.LocalHostNames()) names.push_back(HostOfHeader(name));
        return names;
      }()) {}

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
  for (std::string& address : addresses) address = lower(address);
  const bool found = std::find(addresses.begin(), addresses.end(), host) != addresses.end();
  std::scoped_lock lock(mutex_);
  addresses_ = std::move(addresses);
  read_at_ = std::chrono::steady_clock::now();
  return found;
}

}  // namespace hw::web
