#include "capture/driver_installer.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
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
#include <functional>
#include <future>
#include <optional>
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
  // Others may replace files in the first, not in the second.
  const std::string loose = dir.path() + "/loose";
  const std::string sticky = dir.path() + "/sticky";
  fs::create_directory(loose);
  fs::create_directory(sticky);
  chmod(loose.c_str(), 0777);
  chmod(sticky.c_str(), 01777);
  const std::string group = dir.path() + "/group";
  fs::create_directory(group);
  chmod(group.c_str(), 0770);
  const Case cases[] = {
      {"unset", nullptr, "/tmp"},
      {"empty", "", "/tmp"},
      {"under a file, so uncreatable", "/etc/passwd/sub", "/tmp"},
      {"a file", "FILE", "/tmp"},
      {"an existing directory", existing.c_str(), existing},
      {"with a trailing slash", "EXISTING/", existing},
      {"missing but creatable", creatable.c_str(), creatable},
      {"writable by everyone without the sticky bit", loose.c_str(), "/tmp"},
      {"writable by its group without the sticky bit", group.c_str(), "/tmp"},
      {"writable by everyone with the sticky bit", sticky.c_str(), sticky},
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

// Runs action in a child with a mount namespace of its own, so that mounts made there stay
// there; returns what the child wrote to its pipe, or none when the namespace cannot be had.
std::optional<std::string> in_mount_namespace(const std::function<std::string()>& action) {
  int report[2];
  if (pipe(report) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    close(report[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      _exit(77);
    }
    const std::string message = action();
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
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 77) {
    return std::nullopt;
  }
  return message;
}

// /tmp and /var/tmp are tried in turn when each is writable by others without the sticky bit
// (real tmpfs mounts of those modes over them, seen only by a child); with none left, the
// failure names the last one and why.
TEST(GetTempDirTest, RefusesEveryDirectoryOthersMayReplaceFilesIn) {
  const ScopedEnv tmpdir("TMPDIR", nullptr);
  const auto message = in_mount_namespace([] {
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m,mode=0777") != 0 ||
        mount("tmpfs", "/var/tmp", "tmpfs", 0, "size=1m,mode=01777") != 0) {
      _exit(77);
    }
    std::string seen = GetTempDir() + "\n";
    if (mount("tmpfs", "/var/tmp", "tmpfs", 0, "size=1m,mode=0777") != 0) _exit(77);
    return seen + error_of([] { GetTempDir(); });
  });
  if (!message) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace";
  EXPECT_EQ(*message,
            "/var/tmp\nno directory for temporary files (last tried /var/tmp: writable by "
            "others without the sticky bit)");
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

  // A symbolic link put in the file's place is not followed.
  const std::string victim = dir.path() + "/victim";
  std::ofstream(victim) << "mine";
  const std::string link = dir.tmp() + "/link";
  fs::create_symlink(victim, link);
  EXPECT_TRUE(error_of([&] {
                SaveResourceToFile("NDIS5PKT", "RCDATA", link);
              }).starts_with("cannot open " + link + ": "));
  EXPECT_EQ(read_file(victim), "mine");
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

// While one installation lives, a second on the same run directory is refused before it
// writes anything, and the first's helper runs on undisturbed.
TEST_F(InstallPacketDriverTest, SecondInstallationIsRefusedWhileTheFirstLives) {
  auto first = InstallPacketDriver();
  const std::string entry = entry_text();
  const int pid = std::stoi(value_of(entry, "pid"));

  EXPECT_EQ(error_of([] { InstallPacketDriver(); }),
            "another Hostwarden owns the packet driver in " + dir_.path() + " (pid " +
                std::to_string(getpid()) + ")");
  EXPECT_EQ(entry_text(), entry);
  EXPECT_EQ(names_in(dir_.tmp()),
            std::set<std::string>{fs::path(value_of(entry, "image")).filename()});
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_TRUE(accepts(dir_.device()));

  // Removed, it lets the next one in.
  first->Remove();
  EXPECT_TRUE(is_gone_and_reaped(pid));
  auto next = InstallPacketDriver();
  EXPECT_TRUE(accepts(dir_.device()));
  next->Remove();
}

// What a killed service left (its entry, its running helper, its image) is replaced by the
// next installation: the service's lock went with it. The killed service is a child that
// installs and exits at once; its helper is reparented to this process, which reaps it.
TEST_F(InstallPacketDriverTest, ReplacesTheHelperAKilledServiceLeft) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t service = fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    try {
      static_cast<void>(InstallPacketDriver().release());
    } catch (...) {
      _exit(1);
    }
    _exit(0);  // no destructor runs: the helper, its entry and its image stay
  }
  int status = 0;
  ASSERT_EQ(waitpid(service, &status, 0), service);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const int earlier_pid = std::stoi(value_of(entry_text(), "pid"));
  const std::string earlier_image = value_of(entry_text(), "image");
  ASSERT_EQ(kill(earlier_pid, 0), 0);

  auto installation = InstallPacketDriver();
  EXPECT_TRUE(is_gone_and_reaped(earlier_pid));
  EXPECT_FALSE(fs::exists(earlier_image));
  EXPECT_EQ(names_in(dir_.registry()), std::set<std::string>{"ndis5pkt"});
  const int pid = std::stoi(value_of(entry_text(), "pid"));
  EXPECT_NE(pid, earlier_pid);
  EXPECT_TRUE(accepts(dir_.device()));
  installation->Remove();
  EXPECT_TRUE(is_gone_and_reaped(pid));
  prctl(PR_SET_CHILD_SUBREAPER, 0);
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
  // Mounted where nothing outside the test sees it.
  const auto message = in_mount_namespace([&] {
    if (mount("tmpfs", dir_.tmp().c_str(), "tmpfs", MS_NOEXEC, "size=64m,mode=0700") != 0) {
      _exit(77);
    }
    std::string text = error_of([] { InstallPacketDriver(); });
    if (!names_in(dir_.tmp()).empty()) text += " (a file was left)";
    if (fs::exists(dir_.registry() + "/ndis5pkt")) text += " (an entry was left)";
    return text;
  });
  if (!message) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace";
  EXPECT_EQ(*message, "the temporary directory " + dir_.tmp() +
                          " is mounted noexec, so the packet driver cannot run from it; set TMPDIR "
                          "to another directory");
}

}  // namespace
}  // namespace hw::capture
