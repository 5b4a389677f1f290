/*
 * Answers the platform's state queries from public fields a test sets, with the Windows version
 * code fixed at 9. LocalAddresses and LocalIpv4Addresses return the same list, but only
 * LocalAddresses counts its calls, so a test can see how often addresses were read.
 */
#pragma once

#include <string>
#include <vector>

#include "platform/system_state.h"

namespace hw::fakes {

// The machine's state as the test sets it: online, normal boot, no Ethernet adapters.
class FakeSystemState final : public platform::SystemState {
 public:
  bool IsOnline() const override { return online; }
  int GetWindowsBootMode() const override { return boot_mode; }
  int GetWindowsVersionCode() const override { return 9; }
  std::vector<platform::AdapterInfo> EnumerateAdapters() const override { return adapters; }
  std::vector<std::string> LocalIpv4Addresses() const override { return addresses; }
  std::vector<std::string> LocalAddresses() const override {
    ++address_reads;
    return addresses;
  }
  std::vector<std::string> LocalHostNames() const override { return host_names; }

  bool online = true;
  int boot_mode = 0;
  std::vector<platform::AdapterInfo> adapters;
  std::vector<std::string> addresses;
  std::vector<std::string> host_names;
  // Mutable so that the const LocalAddresses can count.
  mutable int address_reads = 0;
};

}  // namespace hw::fakes
