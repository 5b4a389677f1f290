// Loads random bytes as a host-table file, saves the table and loads the saved file again:
// every station of the first load must come back, and one whose texts are plain ASCII must
// come back unchanged. Both loads use the same fixed clock and arp_maxdays, so a station old
// enough to drop is dropped by the first load already. The clock reads 12/16/26 13:05:09 in
// UTC and the locale is C, so a finding reproduces anywhere.

#include <array>
#include <chrono>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/host_table.h"
#include "hosts/host_table_file.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fixed_local_time.h"
#include "tests/fakes/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using hw::hosts::HostTable;

// MAC, Vendor, IP, HostName, LastSeen of each station; holes are left out.
using Station = std::array<std::string, 5>;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "host_table_file_fuzz: %s\n", what);
  std::abort();
}

std::vector<Station> stations_of(HostTable& table) {
  std::vector<Station> stations;
  for (const hw::hosts::tentry& e : table.lock().entries()) {
    if (!e.MAC.empty()) stations.push_back({e.MAC, e.Vendor, e.IP, e.HostName, e.LastSeen});
  }
  return stations;
}

// Printable ASCII, tab and line feed: texts the file carries as they are.
bool is_plain(const Station& station) {
  for (const std::string& text : station) {
    for (const char ch : text) {
      if ((ch < 0x20 || ch > 0x7E) && ch != '\t' && ch != '\n') return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hw::fakes::use_utc_and_c_locale();
  // Each save flushes its file to disk. In memory that costs nothing, and the target runs
  // several times as fast; a TMPDIR of the caller's own wins.
  if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const hw::fakes::TempDir dir;
  static const hw::fakes::FakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} +
                                          13h + 5min + 9s);
  const std::filesystem::path input = dir.path() / "input.xml";
  const std::filesystem::path saved = dir.path() / "saved.xml";
  std::filesystem::remove(saved);
  std::ofstream(input, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  // Load failures are expected for most inputs; only the save must not fail.
  const hw::hosts::XmlLoadContext load{.arp_maxdays = 30, .clock = clock, .log = [](auto) {}};
  std::vector<std::string> save_failures;
  const hw::hosts::XmlSaveContext save{
      .version_text = "1.0.0.0", .clock = clock, .log = [&](std::string_view line) {
        save_failures.emplace_back(line);
      }};

  HostTable first;
  hw::hosts::array_from_xml(first, input, load);
  hw::hosts::array_to_xml(first, saved, save);
  require(save_failures.empty(), "the save failed");
  HostTable second;
  hw::hosts::array_from_xml(second, saved, load);

  const std::vector<Station> loaded = stations_of(first);
  const std::vector<Station> reloaded = stations_of(second);
  require(loaded.size() == reloaded.size(), "the saved file holds another number of stations");
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    require(!is_plain(loaded[i]) || loaded[i] == reloaded[i], "a plain station changed");
  }
  return 0;
}
