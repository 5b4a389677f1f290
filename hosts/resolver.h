#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hw::hosts {

// What a reverse lookup found for an address.
struct HostEntry {
  std::string name;
  std::vector<std::string> aliases;
};

// Reverse name lookups. Blocks the calling thread for as long as the resolver takes. Any
// thread.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // nullopt when the text is no IPv4 address or the resolver knows no name for it.
  virtual std::optional<HostEntry> reverse_ipv4(std::string_view ip) const = 0;
};

// The name of a station whose lookup found none.
inline constexpr std::string_view kUnknownHostName = "unknown ip";

// The system resolver (hosts file, DNS, as /etc/nsswitch.conf says).
std::unique_ptr<Resolver> make_system_resolver();

// The host name of an IPv4 address text: the official name followed by ";" and each alias, or
// "unknown ip" when nothing is found. "0.0.0.0" and any text holding "255" are never looked up.
std::string ResolveHostName(std::string_view ip, const Resolver& resolver);

}  // namespace hw::hosts
