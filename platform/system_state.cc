/*
 * Answers SystemState for Linux. Interfaces and addresses come from getifaddrs, host names from
 * gethostname and the resolver, and the boot mode from /proc/cmdline through boot_mode_of.
 * Adapters come from the net_class folder of sysfs. Every call reads the system afresh; the only
 * state kept is the folder path, which the constructor sets, so calls do not depend on one another
 * or on their order.
 */
#include "platform/system_state.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace hw::platform {
namespace fs = std::filesystem;
namespace {

// Empty when the file is absent or empty; getline drops the newline, so a file holding "1\n"
// compares equal to "1".
std::string read_first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// "driver model" from the interface's sysfs folder, as far as the kernel tells; the interface
// name otherwise. The bus's match string (modalias) is left out: no user knows a card by it.
std::string describe(const fs::path& interface) {
  // A failed read_symlink yields an empty path, so a missing driver link leaves driver empty. A
  // driver with a model gives "driver model", one part alone gives that part, and neither gives
  // the interface name.
  const fs::path device = interface / "device";
  std::error_code ec;
  std::string driver = fs::read_symlink(device / "driver", ec).filename().string();
  const std::string model = read_first_line(device / "model");
  std::string text = driver;
  if (!model.empty()) text += (text.empty() ? "" : " ") + model;
  return text.empty() ? interface.filename().string() : text;
}

class LinuxSystemState final : public SystemState {
 public:
  explicit LinuxSystemState(fs::path net_class) : net_class_(std::move(net_class)) {}

  // getifaddrs failing counts as offline. The loop stops at the first qualifying entry, and the
  // list is freed on every path once getifaddrs has succeeded.
  bool IsOnline() const override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool online = false;
    for (const ifaddrs* a = list; a != nullptr && !online; a = a->ifa_next) {
      // Some entries carry no address, hence the null check before reading the family.
      online = a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET &&
               (a->ifa_flags & IFF_LOOPBACK) == 0 && (a->ifa_flags & IFF_UP) != 0 &&
               (a->ifa_flags & IFF_RUNNING) != 0;
    }
    freeifaddrs(list);
    return online;
  }

  std::vector<std::string> LocalIpv4Addresses() const override {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    // An interface with several addresses adds several entries, in getifaddrs's order, and
    // duplicates are kept.
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
        addresses.emplace_back(text);
      }
    }
    freeifaddrs(list);
    return addresses;
  }

  std::vector<std::string> LocalAddresses() const override {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr) continue;
      // INET6_ADDRSTRLEN is large enough for both families; inet_ntop prints no scope id, hence no
      // zone.
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = nullptr;
      if (a->ifa_addr->sa_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      } else {
        continue;
      }
      if (inet_ntop(a->ifa_addr->sa_family, raw, text, sizeof text) != nullptr) {
        addresses.emplace_back(text);
      }
    }
    freeifaddrs(list);
    return addresses;
  }

  std::vector<std::string> LocalHostNames() const override {
    std::vector<std::string> names;
    char name[256] = {};
    // The size less one keeps a terminator; an empty name returns nothing, without asking the
    // resolver.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return names;
    names.emplace_back(name);
    addrinfo hints{};
    // AI_CANONNAME puts the canonical name in the first result only; a resolver failure still
    // leaves the short name as the sole entry.
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
      if (found != nullptr && found->ai_canonname != nullptr &&
          names.front() != found->ai_canonname) {
        names.emplace_back(found->ai_canonname);
      }
      freeaddrinfo(found);
    }
    return names;
  }

  int GetWindowsBootMode() const override {
    std::ifstream in("/proc/cmdline");
    // An unreadable file gives empty text, and thus 0.
    return boot_mode_of(std::string(std::istreambuf_iterator<char>(in), {}));
  }

  int GetWindowsVersionCode() const override { return 9; }

  std::vector<AdapterInfo> EnumerateAdapters() const override {
    struct Found {
      AdapterInfo info;
      bool has_device;
    };
    // has_device is kept beside each entry only so the sort can order by it; it is dropped
    // afterwards.
    std::vector<Found> found;
    std::error_code ec;
    // With the error code, a missing or unreadable folder ends the loop at once and the result is
    // empty, instead of throwing.
    for (const auto& entry : fs::directory_iterator(net_class_, ec)) {
      // Type 1 is Ethernet (ARPHRD_ETHER); loopback is 772.
      if (read_first_line(entry.path() / "type") != "1") continue;
      // An absent or unreadable ifindex gives empty text, which strtoul reads as 0.
      const std::string index = read_first_line(entry.path() / "ifindex");
      std::error_code device_ec;
      // exists with an error code returns false on failure, so such an interface sorts with the
      // virtual ones.
      found.push_back({{entry.path().filename().string(), describe(entry.path()),
                        static_cast<std::uint32_t>(std::strtoul(index.c_str(), nullptr, 10))},
                       fs::exists(entry.path() / "device", device_ec)});
    }
    // Network cards first: virtual interfaces made before the card was found (ifb0, a bridge,
    // a dummy) would otherwise take the low numbers.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      // A card eth0 with index 2 comes before ifb0 with index 1, since only eth0 has a device;
      // within a group, the index decides.
      if (a.has_device != b.has_device) return a.has_device;
      return a.info.index < b.info.index;
    });
    std::vector<AdapterInfo> adapters;
    for (Found& f : found) adapters.push_back(std::move(f.info));
    return adapters;
  }

 private:
  const fs::path net_class_;
};

}  // namespace

// The folder is only stored here; nothing checks it until EnumerateAdapters reads it.
std::unique_ptr<SystemState> make_system_state(const std::string& net_class) {
  return std::make_unique<LinuxSystemState>(net_class);
}

// Words are split on whitespace and compared whole, so "singleuser" does not match and the
// comparison is case-sensitive; "ro quiet rescue" gives 1.
int boot_mode_of(const std::string& kernel_command_line) {
  std::istringstream words(kernel_command_line);
  for (std::string word; words >> word;) {
    if (word == "single" || word == "S" || word == "s" || word == "1" || word == "-s" ||
        word == "rescue" || word == "emergency" || word == "systemd.unit=rescue.target" ||
        word == "systemd.unit=emergency.target") {
      return 1;
    }
  }
  return 0;
}

}  // namespace hw::platform
