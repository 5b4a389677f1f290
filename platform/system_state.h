#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hw::platform {

// One Ethernet interface as the packet driver would bind it.
struct AdapterInfo {
  std::string name;         // the interface name
  std::string description;  // the driver and model the kernel reports, or the name
  std::uint32_t index = 0;  // the interface index
};

// What the capture start-up asks the system before it watches the LAN. Any thread.
class SystemState {
 public:
  virtual ~SystemState() = default;
  // True when an interface other than loopback is up, running and has an IPv4 address.
  virtual bool IsOnline() const = 0;
  // Not 0 when the machine was booted for repair: single-user, rescue or emergency mode.
  virtual int GetWindowsBootMode() const = 0;
  // The system generation code; a current Linux is 9.
  virtual int GetWindowsVersionCode() const = 0;
  // The Ethernet interfaces (no loopback): those with a device behind them (network cards)
  // first, then the virtual ones, each group in interface-index order; empty when none or
  // when they cannot be listed.
  virtual std::vector<AdapterInfo> EnumerateAdapters() const = 0;
  // The IPv4 addresses of this machine's interfaces, loopback included, as dotted text; empty
  // when they cannot be listed.
  virtual std::vector<std::string> LocalIpv4Addresses() const = 0;
  // Every address of this machine's interfaces, loopback included: IPv4 dotted, IPv6 in its
  // short text without a zone; empty when they cannot be listed. A getifaddrs per call.
  virtual std::vector<std::string> LocalAddresses() const = 0;
  // This machine's host name, then the full name the resolver gives for it when that differs;
  // empty when gethostname fails. May block on the resolver.
  virtual std::vector<std::string> LocalHostNames() const = 0;
};

// The system's state; the interfaces are read from net_class, the kernel's folder of network
// interfaces (a test gives a tree of its own).
std::unique_ptr<SystemState> make_system_state(const std::string& net_class = "/sys/class/net");

// Not 0 when a kernel command line asks for a single-user, rescue or emergency boot.
int boot_mode_of(const std::string& kernel_command_line);

}  // namespace hw::platform
