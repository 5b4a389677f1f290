/*
 * Wraps gethostbyaddr_r as the system Resolver, and builds the host-name text from what a Resolver
 * returns. ResolveHostName screens the address, asks the resolver, and joins the name and its
 * aliases with ';'.
 */
#include "hosts/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

namespace hw::hosts {
namespace {

class SystemResolver final : public Resolver {
 public:
  std::optional<HostEntry> reverse_ipv4(std::string_view ip) const override {
    in_addr address{};
    // Text that inet_pton does not read as an IPv4 address gives nullopt before any lookup.
    if (inet_pton(AF_INET, std::string(ip).c_str(), &address) != 1) return std::nullopt;
    std::vector<char> buffer(4096);
    hostent host{};
    hostent* found = nullptr;
    int error = 0;
    for (;;) {
      const int rc = gethostbyaddr_r(&address, sizeof address, AF_INET, &host, buffer.data(),
                                     buffer.size(), &found, &error);
      // The buffer doubles from 4096 bytes for as long as the call reports ERANGE. At 1 MiB it
      // stops growing, and the ERANGE gives nullopt below.
      if (rc == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);  // many aliases: try again with more room
        continue;
      }
      if (rc != 0 || found == nullptr || found->h_name == nullptr) return std::nullopt;
      break;
    }
    // The strings are copied out here because found points into buffer, which ends with this call.
    HostEntry entry{found->h_name, {}};
    for (char** alias = found->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
      entry.aliases.emplace_back(*alias);
    }
    return entry;
  }
};

}  // namespace

std::unique_ptr<Resolver> make_system_resolver() { return std::make_unique<SystemResolver>(); }

std::string ResolveHostName(std::string_view ip, const Resolver& resolver) {
  // Broadcast-looking addresses and the unset address have no name worth a lookup.
  if (ip == "0.0.0.0" || ip.find("255") != std::string_view::npos)
    return std::string(kUnknownHostName);
  const std::optional<HostEntry> entry = resolver.reverse_ipv4(ip);
  if (!entry || entry->name.empty()) return std::string(kUnknownHostName);
  // A name "a" with aliases "b" and "c" gives "a;b;c".
  std::string name = entry->name;
  for (const std::string& alias : entry->aliases) {
    name += ';';
    name += alias;
  }
  return name;
}

}  // namespace hw::hosts
