#include "hosts/host_table_store.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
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
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "hostwarden.xml.tmp-0badf00d"));

  table_.lock().append({.IP = "10.0.0.1",
                        .MAC = "00A0C9-14C829",
                        .Vendor = "Intel",
                        .LastSeen = "12/16/26 12:00:00",
                        .HostName = "pc"});
  store_.StartSaving();
  EXPECT_TRUE(store_.Timer1().enabled());
  store_.Timer1Timer();
  EXPECT_NE(dir_.read("hostwarden.xml").find("app=\"Hostwarden 1.2.3.4\""), std::string::npos);

  HostTable again;
  HostTableStore restarted(again, *loop_, clock_,
                           [this](std::string_view line) { lines_.emplace_back(line); });
  restarted.Load(dir_.path(), "1.2.3.4", 30);
  EXPECT_EQ(lines_, std::vector<std::string>{"array_from_xml: 1 entries loaded."});
  ASSERT_EQ(again.lock().size(), 1u);
  EXPECT_EQ(again.lock().entries()[0].HostName, "pc");
  store_.StopSaving();
  EXPECT_FALSE(store_.Timer1().enabled());
}

}  // namespace
}  // namespace hw::hosts
