#include "alerts/script_channel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <string>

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

class ScriptChannelTest : public ::testing::Test {
 protected:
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
  EXPECT_TRUE(read_when_there("log.txt").ends_with(":ShellExecute failed:2\r\n"))
      << dir_.read("log.txt");
}

TEST_F(ScriptChannelTest, LongScriptRunsDetachedAndLeavesNoChildBehind) {
  dir_.write("new.cmd", "echo $$ > pid.tmp; mv pid.tmp pid; sleep 30\n");
  channel_.StartNewHostScript(program_dir_, {.IP = "10.0.0.3"});
  const int pid = std::stoi(read_when_there("pid"));
  // The script still sleeps, yet it is no child of ours: nothing waits for it and it can
  // never become our zombie.
  EXPECT_TRUE(fakes::eventually([] { return own_children().empty(); })) << own_children();
  EXPECT_EQ(kill(pid, 0), 0);
  kill(pid, SIGTERM);
}

TEST_F(ScriptChannelTest, DailyScriptRunsAndIsLogged) {
  write_recording_script("daily.cmd");
  channel_.StartDailyScript(program_dir_);
  EXPECT_EQ(read_when_there("got"), dir_.path().string() + "\n0\n");
  EXPECT_TRUE(fakes::eventually(
      [&] { return dir_.read("log.txt").ends_with(":shellexecute daily.cmd OK\r\n"); }));
}

TEST_F(ScriptChannelTest, MissingDailyScriptIsLogged) {
  channel_.StartDailyScript(program_dir_);
  EXPECT_TRUE(fakes::eventually(
      [&] { return dir_.read("log.txt").ends_with(":ShellExecute failed:2\r\n"); }));
}

}  // namespace
}  // namespace hw::alerts
