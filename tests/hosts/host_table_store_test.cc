/*
 * Tests for HostTableStore, which loads a HostTable from hostwarden.xml in a directory, writes it
 * back there, and repeats that save whenever Timer1 fires. Each test gets a fresh fixture: an
 * empty temporary directory, a fake clock that moves only when told to, and a sink that records
 * every line the store logs. Load must come first, because it fixes the directory that later saves
 * write into. Until then, Save returns false and Timer1Timer writes nothing. The tests check the
 * file's contents, the log lines, LastSaved, and that saves racing from two threads leave exactly
 * one file.
 */
#include "hosts/host_table_store.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hosts/host_table.h"
#include "platform/main_loop.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fixed_local_time.h"
#include "tests/fakes/temp_dir.h"

namespace hw::hosts {
namespace {

using namespace std::chrono_literals;

class HostTableStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { fakes::use_utc_and_c_locale(); }

  fakes::TempDir dir_;
  fakes::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 13h};
  std::unique_ptr<platform::MainLoop> loop_ = platform::make_main_loop();
  std::vector<std::string> lines_;
  HostTable table_;
  // Declared after the table, loop and clock it holds references to, so those are constructed
  // before it and destroyed after it.
  HostTableStore store_{table_, *loop_, clock_,
                        [this](std::string_view line) { lines_.emplace_back(line); }};
};

TEST_F(HostTableStoreTest, SavesWhereItLoadedAndLoadsWhatItSaved) {
  EXPECT_FALSE(store_.Timer1().enabled());
  store_.Timer1Timer();  // before a start there is nowhere to save
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  dir_.write("hostwarden.xml.tmp-0badf00d", "<root><no");  // a save cut short
  store_.Load(dir_.path(), "1.2.3.4", 30);                 // no file yet: an empty table
  EXPECT_EQ(lines_, std::vector<std::string>{});
  // Load deletes a leftover temporary file named hostwarden.xml.tmp- followed by the random part,
  // so a save cut short does not linger.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "hostwarden.xml.tmp-0badf00d"));

  table_.lock().append({.IP = "10.0.0.1",
                        .MAC = "00A0C9-14C829",
                        .Vendor = "Intel",
                        .LastSeen = "12/16/26 12:00:00",
                        .HostName = "pc"});
  // Timer1Timer is called directly below instead of waiting for the main loop to fire the enabled
  // timer.
  store_.StartSaving();
  EXPECT_TRUE(store_.Timer1().enabled());
  store_.Timer1Timer();
  // The saved file records the application version string that was passed to Load.
  EXPECT_NE(dir_.read("hostwarden.xml").find("app=\"Hostwarden 1.2.3.4\""), std::string::npos);

  HostTable again;
  // A second store on an empty table acts as a restart: it reads back what the first store saved
  // and logs how many entries it loaded.
  HostTableStore restarted(again, *loop_, clock_,
                           [this](std::string_view line) { lines_.emplace_back(line); });
  restarted.Load(dir_.path(), "1.2.3.4", 30);
  EXPECT_EQ(lines_, std::vector<std::string>{"array_from_xml: 1 entries loaded."});
  ASSERT_EQ(again.lock().size(), 1u);
  EXPECT_EQ(again.lock().entries()[0].HostName, "pc");
  store_.StopSaving();
  EXPECT_FALSE(store_.Timer1().enabled());
}

// A table learned with options/vlan on, loaded with it off: the VLANs are gone from the table,
// and so from the next save; the other facts stay.
TEST_F(HostTableStoreTest, LoadedWithoutVlansTheMarksAreGone) {
  store_.Load(dir_.path(), "1.2.3.4", 30);
  table_.lock().append({.IP = "10.0.0.1",
                        .MAC = "00A0C9-14C829",
                        .Vendor = "Intel",
                        .LastSeen = "12/16/26 12:00:00",
                        .HostName = "pc",
                        .Facts = {.DhcpName = "laptop-7", .Vlan = 10}});
  ASSERT_TRUE(store_.Save());
  ASSERT_NE(dir_.read("hostwarden.xml").find("<Vlan>10</Vlan>"), std::string::npos);
  // The true pass runs first, because the false pass saves over the file and drops the VLAN that
  // the true pass still needs to read.
  for (const bool read_vlan : {true, false}) {
    SCOPED_TRACE(read_vlan);
    HostTable again;
    HostTableStore restarted(again, *loop_, clock_, [](std::string_view) {});
    restarted.Load(dir_.path(), "1.2.3.4", 30, read_vlan);
    const frames::tentry loaded = again.lock().entries().at(0);
    EXPECT_EQ(loaded.Facts.DhcpName, "laptop-7");
    EXPECT_EQ(loaded.Facts.Vlan, read_vlan ? 10 : 0);
    if (!read_vlan) {
      ASSERT_TRUE(restarted.Save());
      EXPECT_EQ(dir_.read("hostwarden.xml").find("Vlan"), std::string::npos);
      EXPECT_NE(dir_.read("hostwarden.xml").find("laptop-7"), std::string::npos);
    }
  }
}

// Without the random part of the temporary file's name.
std::vector<std::string> without_random_names(const std::vector<std::string>& lines) {
  std::vector<std::string> result;
  for (const std::string& line : lines) {
    // The random part of a temporary name is always eight lowercase hex digits, so replacing it
    // lets expected lines be written out exactly.
    result.push_back(std::regex_replace(line, std::regex("tmp-[0-9a-f]{8}"), "tmp-XXXXXXXX"));
  }
  return result;
}

TEST_F(HostTableStoreTest, LogsWhenSavesStartToFailOrFailAnotherWayAndWhenTheyWorkAgain) {
  namespace fs = std::filesystem;
  EXPECT_FALSE(store_.Save());  // not loaded: nowhere to save
  const fs::path program_dir = dir_.path() / "program";
  store_.Load(program_dir, "1.2.3.4", 30);
  table_.lock().append({.IP = "10.0.0.1", .MAC = "00A0C9-14C829"});
  // The system's reason for the failure follows this prefix.
  const std::string failed = "array_to_xml exception: cannot write " +
                             (program_dir / "hostwarden.xml").string() + ".tmp-XXXXXXXX: ";

  // Each step clears lines_, applies its change, saves once, and checks the result and the lines
  // that this one save logged. A failure is logged only when its reason differs from the previous
  // failure's. Recovery reports the failures since the last good save: two "No such file" plus two
  // "Not a directory" make 4.
  struct Step {
    const char* name;
    std::function<void()> change;
    bool saved;
    std::vector<std::string> lines;
  } steps[] = {
      {"no program directory", [] {}, false, {failed + "No such file or directory"}},
      {"still none: no second line", [] {}, false, {}},
      {"a file in its place: another reason",
       [&] { dir_.write("program", ""); },
       false,
       {failed + "Not a directory"}},
      {"still a file", [] {}, false, {}},
      {"the directory is there",
       [&] {
         // The plain file named program must be removed first, since create_directory does not
         // replace an existing file.
         fs::remove(program_dir);
         fs::create_directory(program_dir);
       },
       true,
       {"hostwarden.xml saved again after 4 failed saves"}},
      {"saved once more: no line", [] {}, true, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    lines_.clear();
    step.change();
    EXPECT_EQ(store_.Save(), step.saved);
    EXPECT_EQ(without_random_names(lines_), step.lines);
  }
  EXPECT_NE(dir_.read("program/hostwarden.xml").find("<MAC>00A0C9-14C829</MAC>"),
            std::string::npos);
  // Only hostwarden.xml remains: neither the failed saves nor the good ones left a temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(program_dir), fs::directory_iterator()), 1);
}

TEST_F(HostTableStoreTest, LastSavedIsTheTimeOfTheLastSaveThatWorked) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  EXPECT_FALSE(store_.Save());  // not loaded
  EXPECT_EQ(store_.LastSaved(), std::nullopt);
  const fs::path program_dir = dir_.path() / "program";
  store_.Load(program_dir, "1.2.3.4", 30);
  table_.lock().append({.IP = "10.0.0.1", .MAC = "00A0C9-14C829"});
  EXPECT_FALSE(store_.Save());  // no program directory
  EXPECT_EQ(store_.LastSaved(), std::nullopt);

  fs::create_directory(program_dir);
  // The fake clock does not move during Save, so the time read here is exactly the one LastSaved
  // should report.
  const auto first = clock_.now();
  EXPECT_TRUE(store_.Save());
  EXPECT_EQ(store_.LastSaved(), first);
  clock_.advance(30s);
  fs::remove_all(program_dir);
  EXPECT_FALSE(store_.Save());
  // A failed save leaves LastSaved at the last save that worked.
  EXPECT_EQ(store_.LastSaved(), first);
  fs::create_directory(program_dir);
  clock_.advance(30s);
  store_.Timer1Timer();
  // Timer1Timer saves once Load has set the directory, even though StartSaving was never called.
  // The two 30s advances give first + 60s.
  EXPECT_EQ(store_.LastSaved(), first + 60s);
}

// The stop's save on the service thread while Timer1's may still be under way on the main
// thread: the saves take turns, every one succeeds and no temporary file is left.
TEST_F(HostTableStoreTest, SavesFromTwoThreadsTakeTurns) {
  store_.Load(dir_.path(), "1.2.3.4", 30);
  table_.lock().append({.IP = "10.0.0.1", .MAC = "00A0C9-14C829"});
  // Only the service thread writes failed, and it is read only after join, so the two threads
  // never touch it at the same time.
  int failed = 0;
  std::thread service([&] {
    for (int i = 0; i < 10; ++i) failed += store_.Save() ? 0 : 1;
  });
  for (int i = 0; i < 10; ++i) {
    table_.lock().append(
        {.IP = "10.0.1." + std::to_string(i), .MAC = "STATION-" + std::to_string(i)});
    store_.Timer1Timer();
  }
  service.join();
  EXPECT_EQ(failed, 0);
  // No logged line means no save failed on either thread.
  EXPECT_EQ(lines_, std::vector<std::string>{});
  EXPECT_TRUE(store_.Save());
  // The save made after join includes STATION-9, the last entry the main thread appended.
  EXPECT_NE(dir_.read("hostwarden.xml").find("<MAC>STATION-9</MAC>"), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace hw::hosts
