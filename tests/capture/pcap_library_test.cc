/*
 * Checks how PcapLibrary::bind loads libpcap. The default call loads the system library under its
 * first candidate name and returns the same object every time. An explicit list is tried in order,
 * a failed load names its first candidate, and a library without pcap's entry points reports the
 * first one missing. The host must have libpcap.so.0.8 installed.
 */
#include "capture/pcap_library.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace hw::capture {
namespace {

TEST(PcapLibraryTest, SystemLibraryLoadsOnceFromTheFirstName) {
  const PcapLibrary& library = PcapLibrary::bind();
  // Debian's libpcap0.8 provides the first name.
  EXPECT_EQ(library.file_name(), "libpcap.so.0.8");
  EXPECT_EQ(library.missing_entry(), std::nullopt);
  EXPECT_EQ(library.lib_version().rfind("libpcap version ", 0), 0u) << library.lib_version();
  // Same address, so the default binding is made once and then reused.
  EXPECT_EQ(&PcapLibrary::bind(), &library);
}

TEST(PcapLibraryTest, LoadFailureNamesTheFirstCandidate) {
  constexpr std::array<std::string_view, 2> kAbsent = {"libhw-absent-1.so", "libhw-absent-2.so"};
  try {
    PcapLibrary::bind(kAbsent);
    ADD_FAILURE() << "an absent library loaded";
  } catch (const PcapLoadError& e) {
    // The message names the first candidate, not the last one tried.
    EXPECT_STREQ(e.what(), "loadlibrary('libhw-absent-1.so') failed");
  }
}

TEST(PcapLibraryTest, LaterCandidateLoadsWhenEarlierOnesAreAbsent) {
  constexpr std::array<std::string_view, 2> kNames = {"libhw-absent-1.so", "libpcap.so.0.8"};
  EXPECT_EQ(PcapLibrary::bind(kNames).file_name(), "libpcap.so.0.8");
}

TEST(PcapLibraryTest, LibraryWithoutPcapNamesTheFirstMissingEntry) {
  // The C library loads, but has none of pcap's entry points.
  constexpr std::array<std::string_view, 1> kNotPcap = {"libc.so.6"};
  // The library loads, so the failure shows in missing_entry rather than as an exception.
  EXPECT_EQ(PcapLibrary::bind(kNotPcap).missing_entry(), "pcap_lib_version");
}

}  // namespace
}  // namespace hw::capture
