#include "capture/driver_installer.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/service_registry.h"
#include "tests/capture/scoped_run_dir.h"

namespace hw::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::regex kTempName("~[0-9A-F]+\\.tmp");
const std::regex kImageName("~[0-9A-F]+\\.sys");

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& f : fs::directory_iterator(dir)) names.insert(f.path().filename());
  return names;
}

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

// Restores the process's umask when it goes.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

TEST(GetTempDirTest, FallsBackToTmpWhenTmpdirWillNotDo) {
  const ScopedRunDir dir;
  std::ofstream(dir.path() + "/file") << "x";
  struct Case {
    const char* name;
    const char* tmpdir;
    std::string expected;
  };
  const std::string existing = dir.path() + "/existing";
  fs::create_directory(existing);
  const std::string creatable = dir.path() + "/new/deeper";
  const Case cases[] = {
      {"unset", nullptr, "/tmp"},
      {"empty", "", "/tmp"},
      {"under a file, so uncreatable", "/etc/passwd/sub", "/tmp"},
      {"a file", "FILE", "/tmp"},
      {"an existing directory", existing.c_str(), existing},
      {"with a trailing slash", "EXISTING/", existing},
      {"missing but creatable", creatable.c_str(), creatable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string value = c.tmpdir == nullptr ? "" : c.tmpdir;
    if (value == "FILE") value = dir.path() + "/file";
    if (value == "EXISTING/") value = existing + "/";
    const ScopedEnv tmpdir("TMPDIR", c.tmpdir == nullptr ? nullptr : value.c_str());
    EXPECT_EQ(GetTempDir(), c.expected);
  }
  struct stat info {};
  ASSERT_EQ(stat((dir.path() + "/new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST(CreateTempFileTest, CreatesNewEmptyPrivateFiles) {
  const ScopedRunDir dir;
  // Even a umask that takes every bit leaves the file 0700.
  const ScopedUmask mask(0777);
  std::set<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    const std::string path = CreateTempFile();
    EXPECT_EQ(fs::path(path).parent_path(), dir.tmp());
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), kTempName)) << path;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_size, 0);
    paths.insert(path);
  }
  EXPECT_EQ(paths.size(), 20u);
}

TEST(CreateTempFileTest, FailureNamesTheDirectoryAndTheReason) {
  // A directory that exists but takes no new files, even from root.
  const ScopedEnv tmpdir("TMPDIR", "/proc/self");
  const std::string error = error_of([] { CreateTempFile(); });
  EXPECT_TRUE(error.starts_with("cannot create a temporary file in /proc/self: ")) << error;
}

TEST(SaveResourceToFileTest, WritesTheHelperAsBuilt) {
  const ScopedRunDir dir;
  const std::string path = dir.tmp() + "/image";
  // Longer than the helper, so that a write without truncation would show.
  std::ofstream(path) << std::string(fs::file_size(HW_NDIS5PKT_PATH) + 100, 'x');
  SaveResourceToFile("ndis5pkt", "rcdata", path);
  EXPECT_EQ(read_file(path), read_file(HW_NDIS5PKT_PATH));

  EXPECT_EQ(error_of([&] { SaveResourceToFile("NOSUCH", "RCDATA", path); }),
            "resource RCDATA/NOSUCH is not in this program");
  EXPECT_TRUE(error_of([&] {
                SaveResourceToFile("NDIS5PKT", "RCDATA", dir.path() + "/missing/image");
              }).starts_with("cannot open " + dir.path() + "/missing/image: "));
}

TEST(ExtractResourceToTempFileTest, LeavesNoFileWhenTheResourceIsMissing) {
  const ScopedRunDir dir;
  EXPECT_EQ(error_of([] { ExtractResourceToTempFile("NOSUCH", "RCDATA"); }),
            "resource RCDATA/NOSUCH is not in this program");
  EXPECT_TRUE(names_in(dir.tmp()).empty());
  const std::string path = ExtractResourceToTempFile("NDIS5PKT", "RCDATA");
  EXPECT_EQ(read_file(path), read_file(HW_NDIS5PKT_PATH));
}

class InstallPacketDriverTest : public ::testing::Test {
 protected:
  std::string entry_text() const { return read_file(dir_.registry() + "/ndis5pkt").value_or(""); }

  ScopedRunDir dir_;
};

TEST_F(InstallPacketDriverTest, RunsTheHelperUntilRemoved) {
  auto installation = InstallPacketDriver();
  EXPECT_EQ(installation->DevicePath(), dir_.device());
  EXPECT_TRUE(accepts(dir_.device()));

  const std::string entry = entry_text();
  EXPECT_EQ(value_of(entry, "name"), "ndis5pkt");
  EXPECT_EQ(value_of(entry, "display_name"), "ndis5pkt");
  EXPECT_EQ(value_of(entry, "type"), "1");
  EXPECT_EQ(value_of(entry, "start"), "3");
  EXPECT_EQ(value_of(entry, "error_control"), "1");
  EXPECT_EQ(value_of(entry, "device"), dir_.device());
  const fs::path image = value_of(entry, "image");
  EXPECT_EQ(image.parent_path(), dir_.tmp());
  EXPECT_TRUE(std::regex_match(image.filename().string(), kImageName)) << image;
  EXPECT_EQ(names_in(dir_.tmp()), std::set<std::string>{image.filename()});
  EXPECT_EQ(read_file(image), read_file(HW_NDIS5PKT_PATH));
  const int pid = std::stoi(value_of(entry, "pid"));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), image);
  EXPECT_NE(read_file("/proc/" + std::to_string(pid) + "/cmdline")
                .value_or("")
                .find(std::string("--socket\0", 9) + dir_.device()),
            std::string::npos);

  clsDriverController controller;
  controller.ServiceName = "ndis5pkt";
  ASSERT_EQ(controller.ConnectScm(), 0);
  std::uint32_t state = 0;
  ASSERT_EQ(controller.QueryDriverState(state), 0);
  EXPECT_EQ(state, platform::kServiceRunning);

  installation->Remove();
  EXPECT_TRUE(is_gone_and_reaped(pid));
  EXPECT_FALSE(fs::exists(dir_.registry() + "/ndis5pkt"));
  EXPECT_FALSE(fs::exists(image));
  EXPECT_FALSE(fs::exists(dir_.device()));
  EXPECT_EQ(controller.QueryDriverState(state), ENOENT);
  installation->Remove();
}

TEST_F(InstallPacketDriverTest, KillEndsAStoppedHelperWithoutWaitingOutSigterm) {
  auto installation = InstallPacketDriver();
  const int pid = std::stoi(value_of(entry_text(), "pid"));
  const std::string image = value_of(entry_text(), "image");
  // Stopped, it never acts on SIGTERM: a stop would wait the registry's 10 s before SIGKILL.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  auto killing = std::async(std::launch::async, [&] { installation->Kill(); });
  ASSERT_EQ(killing.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(is_gone_and_reaped(pid));
  EXPECT_FALSE(fs::exists(dir_.registry() + "/ndis5pkt"));
  EXPECT_FALSE(fs::exists(image));
  // Removed already: nothing is left to do.
  installation->Kill();
  installation->Remove();
}

// What a crashed run left (its entry, its running helper, its image) is replaced by the next
// installation.
TEST_F(InstallPacketDriverTest, ReplacesTheHelperAnEarlierRunLeft) {
  auto earlier = InstallPacketDriver();
  const int earlier_pid = std::stoi(value_of(entry_text(), "pid"));
  const std::string earlier_image = value_of(entry_text(), "image");

  auto installation = InstallPacketDriver();
  EXPECT_TRUE(is_gone_and_reaped(earlier_pid));
  EXPECT_FALSE(fs::exists(earlier_image));
  EXPECT_EQ(names_in(dir_.registry()), std::set<std::string>{"ndis5pkt"});
  const int pid = std::stoi(value_of(entry_text(), "pid"));
  EXPECT_NE(pid, earlier_pid);
  EXPECT_NE(value_of(entry_text(), "image"), earlier_image);
  EXPECT_TRUE(accepts(dir_.device()));

  // The earlier installation's Remove leaves the entry and helper that replaced it alone.
  earlier->Remove();
  EXPECT_FALSE(fs::exists(earlier_image));
  EXPECT_EQ(std::stoi(value_of(entry_text(), "pid")), pid);
  EXPECT_TRUE(accepts(dir_.device()));
  installation->Remove();
  EXPECT_TRUE(is_gone_and_reaped(pid));
}

TEST_F(InstallPacketDriverTest, ReplacesASocketADeadHelperLeft) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, dir_.device().c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);  // the socket file stays, with no one listening
  ASSERT_FALSE(accepts(dir_.device()));

  auto installation = InstallPacketDriver();
  EXPECT_TRUE(accepts(dir_.device()));
  installation->Remove();
}

TEST_F(InstallPacketDriverTest, FailedStartRemovesWhatItMade) {
  // The helper refuses a device path that holds anything but a socket.
  std::ofstream(dir_.device()) << "not a socket\n";
  EXPECT_EQ(error_of([] { InstallPacketDriver(); }),
            "packet driver did not start: " + std::string(std::strerror(ESRCH)));
  EXPECT_FALSE(fs::exists(dir_.registry() + "/ndis5pkt"));
  EXPECT_TRUE(names_in(dir_.tmp()).empty());
}

TEST_F(InstallPacketDriverTest, RefusesATemporaryDirectoryMountedNoexec) {
  // The mount is made in a child with a mount namespace of its own, so that nothing outside
  // the test sees it; the child reports through its exit status and a pipe.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", dir_.tmp().c_str(), "tmpfs", MS_NOEXEC, "size=64m,mode=0700") != 0) {
      _exit(77);
    }
    std::string message = error_of([] { InstallPacketDriver(); });
    if (!names_in(dir_.tmp()).empty()) message += " (a file was left)";
    if (fs::exists(dir_.registry() + "/ndis5pkt")) message += " (an entry was left)";
    [[maybe_unused]] const auto written = write(report[1], message.data(), message.size());
    _exit(0);
  }
  close(report[1]);
  std::string message;
  char buffer[512];
  for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) {
    message.append(buffer, static_cast<std::size_t>(got));
  }
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace";
  EXPECT_EQ(message, "the temporary directory " + dir_.tmp() +
                         " is mounted noexec, so the packet driver cannot run from it; set TMPDIR "
                         "to another directory");
}

}  // namespace
}  // namespace hw::capture
