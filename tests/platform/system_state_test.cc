#include "platform/system_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hw::platform {
namespace {

TEST(SystemStateTest, RepairBootsAreTakenFromTheKernelCommandLine) {
  struct Case {
    const char* command_line;
    bool repair;
  } cases[] = {
      {"BOOT_IMAGE=/vmlinuz root=/dev/vda1 ro quiet", false},
      {"BOOT_IMAGE=/vmlinuz root=/dev/vda1 ro single", true},
      {"root=/dev/vda1 ro 1", true},
      {"root=/dev/vda1 ro S", true},
      {"root=/dev/vda1 systemd.unit=rescue.target", true},
      {"root=/dev/vda1 systemd.unit=emergency.target", true},
      {"root=/dev/vda1 emergency", true},
      {"root=/dev/vda1 systemd.unit=multi-user.target", false},
      {"root=/dev/vda1 singleuser=no console=ttyS1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command_line);
    EXPECT_EQ(boot_mode_of(c.command_line) != 0, c.repair);
  }
}

// Every namespace the tests run in has loopback up with its address.
TEST(SystemStateTest, LocalAddressesIncludeLoopbackAsDottedText) {
  const std::vector<std::string> addresses = make_system_state()->LocalIpv4Addresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  for (const std::string& a : addresses) EXPECT_EQ(std::count(a.begin(), a.end(), '.'), 3) << a;
}

}  // namespace
}  // namespace hw::platform
