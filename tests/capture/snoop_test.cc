/*
 * Tests TSnoop in three ways: construction from library names that either fail to load or lack the
 * expected symbol, the three adapter setters against fixed name and description lists, and Open
 * with no usable device chosen on the system's own library. Each test makes its own main loop and
 * hands it to every TSnoop it constructs, and the loop outlives them all.
 */
#include "capture/snoop.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "platform/main_loop.h"

namespace hw::capture {
namespace {

using namespace std::chrono_literals;

// Returns the PcapLoadError message that construction throws, or "created" when construction
// succeeds, so each case compares a single string.
std::string creation_error(std::span<const std::string_view> library_names) {
  const auto loop = platform::make_main_loop();
  try {
    // The snoop is destroyed at the end of the try block, while the loop it was given is still
    // alive.
    TSnoop snoop(*loop, library_names);
  } catch (const PcapLoadError& e) {
    return e.what();
  }
  return "created";
}

TEST(SnoopTest, CreationFailsWithoutTheLibrary) {
  const struct {
    const char* name;
    std::vector<std::string_view> library_names;
    const char* error;
  } cases[] = {
      {"nothing loads",
       {"libhw-absent-1.so", "libhw-absent-2.so"},
       "loadlibrary('libhw-absent-1.so') failed"},
      {"not libpcap", {"libc.so.6"}, "libc.so.6 lacks pcap_lib_version"},
  };
  // The first case lists two absent libraries and expects only the first to be named, so the error
  // stops at the first name that fails to load.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(creation_error(c.library_names), c.error);
  }
}

TEST(SnoopTest, AdapterSettersFollowTheLists) {
  // "eth1" and "Realtek" each appear twice; "Eth1" differs from "eth1" only in case.
  const std::vector<std::string> names = {"eth0", "eth1", "Eth1", "lo", "eth1"};
  const std::vector<std::string> descriptions = {"Intel", "Realtek", "", "Loopback", "Realtek"};
  enum class Set { kIndex, kName, kDescription };
  struct Case {
    const char* name;
    int start_index;  // chosen first with the index setter; -1 leaves the fresh state
    Set set;
    int index = 0;
    std::string text;
    int want_index;
    std::string want_name;
    std::string want_description;
  };
  // Lookups match exactly, case included. A failed lookup by name or description clears both name
  // and description, while an out-of-range index keeps the description. A match that equals the
  // current selection keeps its index: starting at 4 and setting "eth1" stays at 4 rather than
  // moving to the first "eth1" at 1.
  const Case cases[] = {
      {"index in range", -1, Set::kIndex, 3, "", 3, "lo", "Loopback"},
      {"negative index keeps the description", 1, Set::kIndex, -2, "", -1, "", "Realtek"},
      {"index past the end keeps the description", 1, Set::kIndex, 5, "", -1, "", "Realtek"},
      {"name exact", -1, Set::kName, 0, "Eth1", 2, "Eth1", ""},
      {"name found twice takes the first", 0, Set::kName, 0, "eth1", 1, "eth1", "Realtek"},
      {"name equal to the current one", 4, Set::kName, 0, "eth1", 4, "eth1", "Realtek"},
      {"name differing in case", 1, Set::kName, 0, "ETH1", -1, "", ""},
      {"name unknown", 1, Set::kName, 0, "wlan0", -1, "", ""},
      {"description found", -1, Set::kDescription, 0, "Loopback", 3, "lo", "Loopback"},
      {"description found twice takes the first", 0, Set::kDescription, 0, "Realtek", 1, "eth1",
       "Realtek"},
      {"description equal to the current one", 4, Set::kDescription, 0, "Realtek", 4, "eth1",
       "Realtek"},
      {"empty description finds a device without one", 0, Set::kDescription, 0, "", 2, "Eth1", ""},
      {"description differing in case", 1, Set::kDescription, 0, "realtek", -1, "", ""},
  };
  const auto loop = platform::make_main_loop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh TSnoop for each case, built on the given lists rather than the system's devices, so
    // no selection carries over from one case to the next.
    TSnoop snoop(*loop, names, descriptions);
    snoop.set_AdapterIndex(c.start_index);
    switch (c.set) {
      case Set::kIndex:
        snoop.set_AdapterIndex(c.index);
        break;
      case Set::kName:
        snoop.set_AdapterName(c.text);
        break;
      case Set::kDescription:
        snoop.set_AdapterDescription(c.text);
        break;
    }
    // All three getters are checked after every action, because each setter moves the index, the
    // name and the description together.
    EXPECT_EQ(snoop.AdapterIndex(), c.want_index);
    EXPECT_EQ(snoop.AdapterName(), c.want_name);
    EXPECT_EQ(snoop.AdapterDescription(), c.want_description);
  }
}

TEST(SnoopTest, OpenWithoutALiveDeviceOfThatNameFails) {
  const auto loop = platform::make_main_loop();
  {
    // Fresh from the system's library: closed, nothing chosen, the usual capture settings.
    TSnoop fresh(*loop);
    // rfind with position 0 only matches at the start, so this checks that the version string
    // begins with the prefix.
    EXPECT_EQ(fresh.PcapVersion().rfind("libpcap version ", 0), 0u) << fresh.PcapVersion();
    // A machine may list no devices at all; only the two lists' lengths must agree.
    EXPECT_EQ(fresh.AdapterDescriptions().size(), fresh.AdapterNames().size());
    EXPECT_EQ(fresh.AdapterIndex(), -1);
    EXPECT_EQ(fresh.AdapterName(), "");
    EXPECT_EQ(fresh.AdapterDescription(), "");
    EXPECT_TRUE(fresh.ThreadSafe());
    EXPECT_EQ(fresh.Filter(), "");
    EXPECT_EQ(fresh.SnapLen(), 1600);
    EXPECT_EQ(fresh.Flags(), 1);
    EXPECT_EQ(fresh.ReadTimeOut(), 100ms);
    // Open with nothing chosen does not throw. Its failure shows only through Active, OpenedSource
    // and LastError.
    fresh.Open();
    EXPECT_FALSE(fresh.Active());
    EXPECT_EQ(fresh.OpenedSource(), "");
    EXPECT_EQ(fresh.LastError(), "Snoop Error: Invalid AdapterName");
  }
  const struct {
    const char* name;
    int index;  // chosen with the index setter
  } cases[] = {
      {"nothing chosen", -1},
      {"index past the end", 1},
      {"listed but not among pcap's devices now", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The single listed name belongs to no device, so index 0 is listed but cannot be opened, and
    // index 1 is already past the end of the one-element list.
    TSnoop snoop(*loop, {"hw-no-such-device"}, {""});
    snoop.set_AdapterIndex(c.index);
    snoop.Open();
    EXPECT_FALSE(snoop.Active());
    EXPECT_EQ(snoop.LastError(), "Snoop Error: Invalid AdapterName");
  }
}

}  // namespace
}  // namespace hw::capture
