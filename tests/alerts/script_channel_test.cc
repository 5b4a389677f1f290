#include "alerts/script_channel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/eventually.h"
#include "tests/fakes/temp_dir.h"

namespace hw::alerts {
namespace {

// The children of this process, across all its threads.
std::string own_children() {
  std::string all;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    all += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// The lines of a text, without their ends.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Script lines that hold the script until the test creates the file "go".
const std::string kWaitForGo = "while [ ! -e go ]; do sleep 0.01; done\n";

class ScriptChannelTest : public ::testing::Test {
 protected:
  // How many scripts have marked themselves running.
  int running_scripts() const {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with("running.")) ++count;
    }
    return count;
  }

  // A script that records its working directory, its argument count and each argument.
  void write_recording_script(const std::string& name, const std::string& extra = "") {
    dir_.write(name,
               "pwd > got.tmp\n"
               "echo $# >> got.tmp\n"
               "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> got.tmp; done\n"
               "mv got.tmp got\n" +
                   extra);
  }

  std::string read_when_there(const std::string& name) const {
    EXPECT_TRUE(fakes::eventually([&] { return std::filesystem::exists(dir_.path() / name); }));
    return dir_.read(name);
  }

  fakes::TempDir dir_;
  const std::string program_dir_ = dir_.path().string();
  ActivityLog log_{dir_.path() / "log.txt"};
  ScriptChannel channel_{log_};
};

TEST_F(ScriptChannelTest, NewHostScriptGetsEachFieldAsOneArgument) {
  write_recording_script("new.cmd");
  channel_.StartNewHostScript(program_dir_, {.IP = "10.0.0.7",
                                             .MAC = "00005E-005301",
                                             .Vendor = "Acme \"Quoted\" Corp",
                                             .LastSeen = "12/16/26 07:18:35",
                                             .HostName = "evil\"; rm -rf /\r\nx"});
  EXPECT_EQ(read_when_there("got"), dir_.path().string() +
                                        "\n5\n[10.0.0.7]\n[00005E-005301]\n[Acme Quoted Corp]\n"
                                        "[12/16/26 07:18:35]\n[evil; rm -rf /x]\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "log.txt"));  // success leaves no line
}

TEST_F(ScriptChannelTest, EmptyHostNameArrivesAsAnEmptyArgument) {
  write_recording_script("new.cmd");
  channel_.StartNewHostScript(program_dir_,
                              {.IP = "10.0.0.8", .MAC = "M", .Vendor = " ", .LastSeen = "L"});
  EXPECT_EQ(read_when_there("got"), dir_.path().string() + "\n5\n[10.0.0.8]\n[M]\n[ ]\n[L]\n[]\n");
}

TEST_F(ScriptChannelTest, MissingScriptIsLoggedWithItsErrno) {
  channel_.StartNewHostScript(program_dir_, {.IP = "10.0.0.9"});
  // The log file may be there before its line is.
  EXPECT_TRUE(fakes::eventually([&] {
    return std::filesystem::exists(dir_.path() / "log.txt") &&
           dir_.read("log.txt").ends_with(":ShellExecute failed:2\r\n");
  })) << dir_.read("log.txt");
  EXPECT_EQ(channel_.new_host_counts().failed, 1u);
  EXPECT_EQ(channel_.new_host_counts().sent, 0u);
}

TEST_F(ScriptChannelTest, ConflictScriptGetsAddressAndBothMacsAsOneArgumentEach) {
  write_recording_script("conflict.cmd");
  channel_.StartConflictScript(
      program_dir_, {.ip = "10.0.0.7", .old_mac = "00005E-005301", .new_mac = "02\"; ls\r\n"});
  EXPECT_EQ(read_when_there("got"),
            dir_.path().string() + "\n3\n[10.0.0.7]\n[00005E-005301]\n[02; ls]\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "log.txt"));
}

// conflict.cmd is optional. The run without it only looks for the file, far quicker than the
// shell of the run after it, which is waited for.
TEST_F(ScriptChannelTest, MissingConflictScriptWritesNothing) {
  std::filesystem::create_directory(dir_.path() / "without");
  channel_.StartConflictScript((dir_.path() / "without").string(),
                               {.ip = "10.0.0.1", .old_mac = "A", .new_mac = "B"});
  write_recording_script("conflict.cmd");
  channel_.StartConflictScript(program_dir_, {.ip = "10.0.0.2", .old_mac = "A", .new_mac = "B"});
  EXPECT_NE(read_when_there("got").find("[10.0.0.2]"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "log.txt"));
  // Only the run that found its script counts, once the script has exited.
  EXPECT_TRUE(fakes::eventually([&] { return channel_.conflict_counts().sent == 1; }));
  EXPECT_EQ(channel_.conflict_counts().failed, 0u);
}

// A run holds its place until the script has exited, so it is our child while it runs, and
// it is reaped when it ends.
TEST_F(ScriptChannelTest, ScriptIsWaitedForAndLeavesNoChildBehind) {
  dir_.write("new.cmd", "echo $$ > pid.tmp; mv pid.tmp pid\n" + kWaitForGo);
  channel_.StartNewHostScript(program_dir_, {.IP = "10.0.0.3"});
  const std::string pid = std::to_string(std::stoi(read_when_there("pid")));
  EXPECT_NE(own_children().find(pid), std::string::npos) << own_children();
  dir_.write("go", "");
  EXPECT_TRUE(fakes::eventually([] { return own_children().empty(); })) << own_children();
}

// A storm of new stations with a slow new.cmd: two scripts run at once, three runs wait
// behind them, the other fifteen are counted and reported once. Each script notes how many
// scripts were running as it began.
TEST_F(ScriptChannelTest, StormKeepsToTheRunningCapAndCountsTheRunsNotStarted) {
  dir_.write("new.cmd",
             "touch running.$$\n"
             "ls running.* | wc -l >> seen\n" +
                 kWaitForGo +
                 "rm running.$$\n"
                 "echo $1 >> finished\n");
  ScriptChannel channel(log_, {.running = 2, .waiting = 3}, std::chrono::milliseconds(300));
  for (int i = 0; i < 20; ++i) {
    channel.StartNewHostScript(program_dir_, {.IP = "10.0.0." + std::to_string(i)});
  }
  EXPECT_TRUE(fakes::eventually([&] {
    return dir_.read("log.txt").find(":15 new.cmd runs not started: too many at once\r\n") !=
           std::string::npos;
  })) << dir_.read("log.txt");
  EXPECT_TRUE(fakes::eventually([&] { return running_scripts() == 2; }));
  dir_.write("go", "");
  EXPECT_TRUE(fakes::eventually([&] { return lines(dir_.read("finished")).size() == 5; }))
      << dir_.read("finished");
  const std::vector<std::string> seen = lines(dir_.read("seen"));
  EXPECT_EQ(seen.size(), 5u);
  for (const std::string& count : seen) EXPECT_LE(std::stoi(count), 2);
  EXPECT_EQ(running_scripts(), 0);
  EXPECT_TRUE(fakes::eventually([] { return own_children().empty(); })) << own_children();
  EXPECT_EQ(lines(dir_.read("log.txt")).size(), 1u) << dir_.read("log.txt");  // reported once
  EXPECT_EQ(channel.new_host_counts().refused, 15u);
  EXPECT_TRUE(fakes::eventually([&] { return channel.new_host_counts().sent == 5; }));
  EXPECT_EQ(channel.new_host_counts().failed, 0u);
}

TEST_F(ScriptChannelTest, BurstBelowTheCapRunsEveryScript) {
  dir_.write("new.cmd", "echo $1 >> finished\n");
  std::set<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const std::string ip = "10.0.1." + std::to_string(i);
    channel_.StartNewHostScript(program_dir_, {.IP = ip});
    expected.insert(ip);
  }
  EXPECT_TRUE(fakes::eventually([&] { return lines(dir_.read("finished")).size() == 20; }));
  const std::vector<std::string> finished = lines(dir_.read("finished"));
  EXPECT_EQ(std::set<std::string>(finished.begin(), finished.end()), expected);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "log.txt")) << dir_.read("log.txt");
}

// The count is written at the end even when the minute has not come round.
TEST_F(ScriptChannelTest, RunsNotStartedAreReportedWhenTheChannelEnds) {
  dir_.write("new.cmd", kWaitForGo);
  {
    ScriptChannel channel(log_, {.running = 1, .waiting = 1}, std::chrono::hours(1));
    for (int i = 0; i < 4; ++i) channel.StartNewHostScript(program_dir_, {.IP = "10.0.0.1"});
  }
  EXPECT_TRUE(dir_.read("log.txt").ends_with(":2 new.cmd runs not started: too many at once\r\n"))
      << dir_.read("log.txt");
  dir_.write("go", "");  // the two accepted runs end on their own
  EXPECT_TRUE(fakes::eventually([] { return own_children().empty(); })) << own_children();
}

TEST_F(ScriptChannelTest, DailyScriptRunsAndIsLogged) {
  write_recording_script("daily.cmd");
  channel_.StartDailyScript(program_dir_);
  EXPECT_EQ(read_when_there("got"), dir_.path().string() + "\n0\n");
  EXPECT_TRUE(fakes::eventually(
      [&] { return dir_.read("log.txt").ends_with(":shellexecute daily.cmd OK\r\n"); }));
  EXPECT_EQ(channel_.daily_counts().sent, 1u);
  EXPECT_EQ(channel_.daily_counts().failed, 0u);
}

TEST_F(ScriptChannelTest, MissingDailyScriptIsLogged) {
  channel_.StartDailyScript(program_dir_);
  EXPECT_TRUE(fakes::eventually(
      [&] { return dir_.read("log.txt").ends_with(":ShellExecute failed:2\r\n"); }));
  EXPECT_EQ(channel_.daily_counts().failed, 1u);
  EXPECT_EQ(channel_.daily_counts().sent, 0u);
}

}  // namespace
}  // namespace hw::alerts
