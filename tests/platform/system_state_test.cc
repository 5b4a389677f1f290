/*
 * Tests the platform system-state layer in two ways: against the running kernel and against a
 * sysfs-like tree built in a temporary folder. Boot-mode detection is driven by kernel command
 * lines. make_system_state() with no argument reads the live machine, and its local addresses and
 * host names are compared with what the kernel itself reports. make_system_state(path) reads
 * interface folders that add_interface writes under that path, so adapter ordering and
 * descriptions can be checked with fixed types, indexes, drivers and device files.
 */
#include "platform/system_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/temp_dir.h"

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
    // boot_mode_of returns a number; the test only checks zero against nonzero, so any nonzero
    // mode counts as a repair boot. "singleuser=no" expects false: a word that only starts with
    // "single" is not the single-user flag.
    EXPECT_EQ(boot_mode_of(c.command_line) != 0, c.repair);
  }
}

// Every namespace the tests run in has loopback up with its address.
TEST(SystemStateTest, LocalAddressesIncludeLoopbackAsDottedText) {
  const std::vector<std::string> addresses = make_system_state()->LocalIpv4Addresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  // Every returned address, not just loopback, must have exactly three dots, so no IPv6 text may
  // appear in this list.
  for (const std::string& a : addresses) EXPECT_EQ(std::count(a.begin(), a.end(), '.'), 3) << a;
}

// ::1 is there only where the kernel has IPv6 on loopback.
TEST(SystemStateTest, AllLocalAddressesHoldBothFamiliesOfLoopback) {
  const std::vector<std::string> addresses = make_system_state()->LocalAddresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  std::ifstream inet6("/proc/net/if_inet6");
  std::string line;
  bool has_v6_loopback = false;
  while (std::getline(inet6, line)) {
    // The kernel writes each address as 32 hex digits; loopback ::1 is the one that is all zeros
    // ending in 1.
    has_v6_loopback |= line.starts_with("00000000000000000000000000000001");
  }
  // Equality in both directions: ::1 must be listed when the kernel has it, and must be absent
  // when it does not.
  EXPECT_EQ(std::find(addresses.begin(), addresses.end(), "::1") != addresses.end(),
            has_v6_loopback);
  // No address may carry a '%' zone suffix.
  for (const std::string& a : addresses) EXPECT_EQ(a.find('%'), std::string::npos) << a;
}

TEST(SystemStateTest, HostNamesStartWithTheKernelsName) {
  char name[256] = {};
  // Passing one less than the buffer size leaves the zeroed last byte in place, so name stays
  // terminated even if gethostname truncates.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  const std::vector<std::string> names = make_system_state()->LocalHostNames();
  ASSERT_FALSE(names.empty());
  // Only the first name is fixed to the kernel's; any later names are not checked.
  EXPECT_EQ(names.front(), name);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A sysfs interface folder: its type and index, and, for a card, the device behind it with
// its driver link and whatever else the bus puts there.
void add_interface(const std::filesystem::path& net, const std::string& name, const char* type,
                   int index, const char* driver = nullptr,
                   std::vector<std::pair<std::string, std::string>> device_files = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(net / name);
  write_text(net / name / "type", std::string(type) + "\n");
  write_text(net / name / "ifindex", std::to_string(index) + "\n");
  // A null driver makes a virtual interface: no device folder is created, so it is described by
  // its name alone.
  if (driver == nullptr) return;
  fs::create_directories(net / name / "device");
  // The link dangles inside the temporary tree; the expected descriptions show that only its last
  // component, the driver name, is used.
  fs::create_directory_symlink(std::string("../../../bus/pci/drivers/") + driver,
                               net / name / "device" / "driver");
  for (const auto& [file, text] : device_files) {
    write_text(net / name / "device" / file, text + "\n");
  }
}

TEST(SystemStateTest, AdaptersListCardsBeforeVirtualInterfacesEachInIndexOrder) {
  const fakes::TempDir dir;
  const auto net = dir.path() / "net";
  // lo (type 772) and sit0 (type 776) are missing from the wanted list below, so interfaces of
  // these types are left out.
  add_interface(net, "lo", "772", 1);
  add_interface(net, "ifb0", "1", 2);
  add_interface(net, "eth1", "1", 5, "e1000e", {{"model", "82574L"}});
  add_interface(net, "br0", "1", 4);
  add_interface(net, "sit0", "776", 6);
  // The bus's match string is no name a user knows the card by.
  add_interface(net, "enp0s3", "1", 3, "virtio_net", {{"modalias", "virtio:d00000001v00001AF4"}});
  add_interface(net, "dummy0", "1", 7);

  const auto adapters = make_system_state(net.string())->EnumerateAdapters();
  // Cards with a driver come first by index (enp0s3 3, eth1 5), then virtual ones by index (ifb0
  // 2, br0 4, dummy0 7). A card is described as its driver plus model when a model file exists
  // ("e1000e 82574L"), and as the driver alone otherwise.
  struct Want {
    const char* name;
    const char* description;
    std::uint32_t index;
  } const want[] = {{"enp0s3", "virtio_net", 3},
                    {"eth1", "e1000e 82574L", 5},
                    {"ifb0", "ifb0", 2},
                    {"br0", "br0", 4},
                    {"dummy0", "dummy0", 7}};
  ASSERT_EQ(adapters.size(), std::size(want));
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(adapters[i].name, want[i].name);
    EXPECT_EQ(adapters[i].description, want[i].description);
    EXPECT_EQ(adapters[i].index, want[i].index);
  }
}

TEST(SystemStateTest, NoAdaptersWhereTheInterfacesCannotBeListed) {
  const fakes::TempDir dir;
  // A folder that does not exist gives an empty list rather than an error.
  EXPECT_TRUE(make_system_state((dir.path() / "absent").string())->EnumerateAdapters().empty());
}

}  // namespace
}  // namespace hw::platform
