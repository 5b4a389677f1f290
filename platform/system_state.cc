#include "platform/system_state.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace hw::platform {
namespace fs = std::filesystem;
namespace {

std::string read_first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// "driver model" from sysfs, as far as the kernel tells; the interface name otherwise.
std::string describe(const std::string& name) {
  const fs::path device = fs::path("/sys/class/net") / name / "device";
  std::error_code ec;
  std::string driver = fs::read_symlink(device / "driver", ec).filename().string();
  std::string model = read_first_line(device / "model");
  if (model.empty()) model = read_first_line(device / "modalias");
  std::string text = driver;
  if (!model.empty()) text += (text.empty() ? "" : " ") + model;
  return text.empty() ? name : text;
}

class LinuxSystemState final : public SystemState {
 public:
  bool IsOnline() const override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool online = false;
    for (const ifaddrs* a = list; a != nullptr && !online; a = a->ifa_next) {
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

  int GetWindowsBootMode() const override {
    std::ifstream in("/proc/cmdline");
    return boot_mode_of(std::string(std::istreambuf_iterator<char>(in), {}));
  }

  int GetWindowsVersionCode() const override { return 9; }

  std::vector<AdapterInfo> EnumerateAdapters() const override {
    std::vector<AdapterInfo> adapters;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
      const std::string name = entry.path().filename().string();
      // Type 1 is Ethernet (ARPHRD_ETHER); loopback is 772.
      if (read_first_line(entry.path() / "type") != "1") continue;
      const std::string index = read_first_line(entry.path() / "ifindex");
      adapters.push_back({name, describe(name),
                          static_cast<std::uint32_t>(std::strtoul(index.c_str(), nullptr, 10))});
    }
    std::sort(adapters.begin(), adapters.end(),
              [](const AdapterInfo& a, const AdapterInfo& b) { return a.index < b.index; });
    return adapters;
  }
};

}  // namespace

std::unique_ptr<SystemState> make_system_state() { return std::make_unique<LinuxSystemState>(); }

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
