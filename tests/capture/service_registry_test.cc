/*
 * These tests cover a service registry that keeps each service as a key=value text entry in a
 * registry directory, and that creates, queries, starts, stops and deletes a helper process from
 * that entry. Each fixture test builds its registry over a fresh ScopedRunDir. The service's image
 * is the extracted helper, and its socket is the run directory's device path. TearDown stops the
 * service so that a failed test leaves nothing running. The tests check the errno results, the
 * layout of the entry, the directory modes, the failure and timeout paths of a start, and that a
 * recorded pid is acted on only when it still names the registry's own helper.
 */
#include "platform/service_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "capture/driver_installer.h"
#include "tests/capture/scoped_run_dir.h"

// posix_spawnp needs the test's environment to hand to the child, and POSIX leaves declaring this
// variable to the program.
extern char** environ;

namespace hw::platform {
namespace {

using capture::accepts;
using capture::is_gone_and_reaped;
using capture::read_file;
using capture::value_of;
using namespace std::chrono_literals;

// Starts "sleep 60" as a child of the test: a live process that is not the helper.
pid_t start_sleep() {
  // A pid of 0 doubles as the failure result, which is why callers check for a value above 0.
  pid_t pid = 0;
  const char* argv[] = {"sleep", "60", nullptr};
  // posix_spawnp searches PATH for "sleep" and takes a non-const argv, hence the cast. A non-zero
  // return is an error number, and no child exists in that case.
  if (posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return 0;
  }
  return pid;
}

// A live child of the test that is not reaped nor signalled by anyone else.
bool is_alive_child(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// SIGKILL alone would leave a zombie. The blocking waitpid reaps it, so the sleep never remains as
// an unreaped child of the test process.
void end_child(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class ServiceRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helper is extracted again for every test, so image_ is a real executable path that the
    // entry records and that /proc/<pid>/exe is later compared against.
    image_ = capture::ExtractResourceToTempFile("NDIS5PKT", "RCDATA");
    registry_ = make_service_registry(dir_.registry(), timings_);
  }
  void TearDown() override {
    // Whatever a failed test left running ends here, not with the test program.
    if (registry_) static_cast<void>(registry_->stop_service("ndis5pkt"));
  }

  // The socket path is given twice: as the helper's --socket argument and as device_path, which
  // the start checks relate to (see the bound test below).
  ServiceConfig helper_config() const {
    return {.service_name = "ndis5pkt",
            .display_name = "ndis5pkt",
            .image_path = image_,
            .arguments = {"--socket", dir_.device()},
            .device_path = dir_.device()};
  }

  // A missing entry file reads as empty text.
  std::string entry_text() const { return read_file(dir_.registry() + "/ndis5pkt").value_or(""); }

  // Writes a file in the tmp directory, mode 0700.
  std::string write_script(const std::string& name, const std::string& text) const {
    const std::string path = dir_.tmp() + "/" + name;
    // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
    // before chmod runs.
    std::ofstream(path) << text;
    chmod(path.c_str(), 0700);
    return path;
  }

  // The fixture's temporary run directory, which holds the registry, the device path and the
  // scratch files.
  capture::ScopedRunDir dir_;
  // Default timings. A test compares against their start_bound.
  ServiceTimings timings_;
  std::string image_;
  std::unique_ptr<ServiceRegistry> registry_;
};

// Under systemd's RuntimeDirectory= the service owns only that folder; without it, or with an
// explicit HOSTWARDEN_RUN_DIR, the files keep their places under the run directory.
TEST(RunFolders, FollowSystemdsRuntimeDirectoryUnlessTheRunDirIsGiven) {
  struct Case {
    const char* name;
    const char* own;      // HOSTWARDEN_RUN_DIR
    const char* systemd;  // RUNTIME_DIRECTORY
    std::string service;  // service_run_dir()
    std::string device;   // device_dir()
  };
  // With RUNTIME_DIRECTORY="/run/a:/run/b", only the first colon-separated entry counts, so both
  // directories become /run/a. An empty value behaves like an unset one. With only
  // HOSTWARDEN_RUN_DIR=/x/run, the service directory is /x/run/hostwarden and the device directory
  // is /x/run.
  const Case cases[] = {
      {"neither", nullptr, nullptr, "/run/hostwarden", "/run"},
      {"own only", "/x/run", nullptr, "/x/run/hostwarden", "/x/run"},
      {"systemd only", nullptr, "/run/hostwarden", "/run/hostwarden", "/run/hostwarden"},
      {"systemd's first of several", nullptr, "/run/a:/run/b", "/run/a", "/run/a"},
      {"systemd's empty", nullptr, "", "/run/hostwarden", "/run"},
      {"own wins over systemd's", "/x/run", "/run/hostwarden", "/x/run/hostwarden", "/x/run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are restored when the iteration's scope ends, so one case's settings never
    // reach the next case.
    const capture::ScopedEnv own("HOSTWARDEN_RUN_DIR", c.own);
    const capture::ScopedEnv systemd("RUNTIME_DIRECTORY", c.systemd);
    EXPECT_EQ(service_run_dir(), c.service);
    EXPECT_EQ(device_dir(), c.device);
  }
}

TEST_F(ServiceRegistryTest, ReportsErrorsAsErrnoValues) {
  ServiceConfig config;
  std::uint32_t state = 0;
  // Success is 0 and every failure is a positive errno value. With no entry, all five operations
  // give ENOENT.
  EXPECT_EQ(registry_->open_service("ndis5pkt", config), ENOENT);
  EXPECT_EQ(registry_->query_service("ndis5pkt", state), ENOENT);
  EXPECT_EQ(registry_->start_service("ndis5pkt"), ENOENT);
  EXPECT_EQ(registry_->stop_service("ndis5pkt"), ENOENT);
  EXPECT_EQ(registry_->delete_service("ndis5pkt"), ENOENT);

  ASSERT_EQ(registry_->create_service(helper_config()), 0);
  EXPECT_EQ(registry_->create_service(helper_config()), EEXIST);

  struct Case {
    const char* name;
    ServiceConfig config;
  };
  // Each helper lambda starts from a valid config and breaks one field. with_argument also renames
  // the service to "other", so an EINVAL result comes from the argument and not from an EEXIST
  // clash with the ndis5pkt entry that already exists.
  auto with_name = [this](std::string name) {
    auto c = helper_config();
    c.service_name = std::move(name);
    return c;
  };
  auto with_argument = [this](std::string argument) {
    auto c = helper_config();
    c.service_name = "other";
    c.arguments.push_back(std::move(argument));
    return c;
  };
  // The first three names would point outside the registry directory or at a hidden file. An
  // argument with a line break would add its own "b=c" line to the entry's text.
  const Case invalid[] = {
      {"empty name", with_name("")},
      {"name with a slash", with_name("../escape")},
      {"name of a hidden file", with_name(".hidden")},
      {"argument with a line break", with_argument("a\nb=c")},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry_->create_service(c.config), EINVAL);
  }

  EXPECT_EQ(registry_->delete_service("ndis5pkt"), 0);
  EXPECT_EQ(registry_->open_service("ndis5pkt", config), ENOENT);
}

TEST_F(ServiceRegistryTest, CreatesItsDirectoriesPrivate) {
  ASSERT_EQ(registry_->create_service(helper_config()), 0);
  // Both the hostwarden folder under the run directory and the registry folder must exist after
  // the first create.
  for (const auto& dir : {dir_.path() + "/hostwarden", dir_.registry()}) {
    SCOPED_TRACE(dir);
    struct stat info {};
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    // The 07777 mask keeps the setuid, setgid and sticky bits, so those must be clear as well as
    // the group and other bits.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
  // Only the entry itself: its temporary file went.
  std::vector<std::string> names;
  // Iteration order is unspecified, but with a single expected name the comparison does not depend
  // on it.
  for (const auto& f : std::filesystem::directory_iterator(dir_.registry())) {
    names.push_back(f.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"ndis5pkt"});
}

// The entry is text a person can read and write: a hand-written one opens as such.
TEST_F(ServiceRegistryTest, EntriesAreKeyValueLines) {
  ASSERT_EQ(registry_->create_service(helper_config()), 0);
  const std::string text = entry_text();
  EXPECT_EQ(value_of(text, "name"), "ndis5pkt");
  // Type, start and error-control are stored as decimal numbers.
  EXPECT_EQ(value_of(text, "type"), "1");
  EXPECT_EQ(value_of(text, "start"), "3");
  EXPECT_EQ(value_of(text, "error_control"), "1");
  EXPECT_EQ(value_of(text, "image"), image_);
  // Each argument gets its own argument= line, in the given order.
  EXPECT_NE(text.find("argument=--socket\nargument=" + dir_.device() + "\n"), std::string::npos);
  EXPECT_EQ(value_of(text, "device"), dir_.device());
  // The pid value is empty until a start.
  EXPECT_EQ(value_of(text, "pid"), "");

  // This hand-written entry has a comment line, a value that contains '=', an empty argument, and
  // a key the registry does not know.
  std::ofstream(dir_.registry() + "/by-hand") << "# written by hand\n"
                                                 "name=by-hand\n"
                                                 "display_name=By hand = fine\n"
                                                 "type=1\n"
                                                 "start=3\n"
                                                 "error_control=1\n"
                                                 "image=/bin/true\n"
                                                 "argument=one two\n"
                                                 "argument=\n"
                                                 "future_key=ignored\n"
                                                 "device=/nowhere\n";
  ServiceConfig config;
  ASSERT_EQ(registry_->open_service("by-hand", config), 0);
  // Only the first '=' splits a line, so "display_name=By hand = fine" yields "By hand = fine".
  EXPECT_EQ(config.display_name, "By hand = fine");
  EXPECT_EQ(config.service_type, 1u);
  EXPECT_EQ(config.start_type, 3u);
  EXPECT_EQ(config.image_path, "/bin/true");
  // An empty argument= line is kept as an empty string, not dropped.
  EXPECT_EQ(config.arguments, (std::vector<std::string>{"one two", ""}));
  EXPECT_EQ(config.device_path, "/nowhere");

  // "type=one" is not a number, so opening and querying give EINVAL. Deleting still removes the
  // entry, so a malformed entry can always be cleared.
  std::ofstream(dir_.registry() + "/broken") << "name=broken\nimage=/bin/true\ntype=one\n";
  EXPECT_EQ(registry_->open_service("broken", config), EINVAL);
  std::uint32_t state = 0;
  EXPECT_EQ(registry_->query_service("broken", state), EINVAL);
  EXPECT_EQ(registry_->delete_service("broken"), 0);
}

TEST_F(ServiceRegistryTest, StartsTheRealHelperAndStopsIt) {
  ASSERT_EQ(registry_->create_service(helper_config()), 0);
  std::uint32_t state = 0;
  ASSERT_EQ(registry_->query_service("ndis5pkt", state), 0);
  EXPECT_EQ(state, kServiceStopped);

  ASSERT_EQ(registry_->start_service("ndis5pkt"), 0);
  ASSERT_EQ(registry_->query_service("ndis5pkt", state), 0);
  EXPECT_EQ(state, kServiceRunning);
  EXPECT_TRUE(accepts(dir_.device()));
  const int pid = std::stoi(value_of(entry_text(), "pid"));
  EXPECT_NE(value_of(entry_text(), "start_time"), "");
  // The exe link equals image_, so the recorded pid is the helper image itself and not a shell or
  // other wrapper.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"), image_);
  // A second start while the helper runs is refused with EBUSY.
  EXPECT_EQ(registry_->start_service("ndis5pkt"), EBUSY);

  ASSERT_EQ(registry_->stop_service("ndis5pkt"), 0);
  EXPECT_TRUE(is_gone_and_reaped(pid));
  ASSERT_EQ(registry_->query_service("ndis5pkt", state), 0);
  EXPECT_EQ(state, kServiceStopped);
  EXPECT_EQ(value_of(entry_text(), "pid"), "");
  // The helper removed its socket on the way out.
  EXPECT_FALSE(std::filesystem::exists(dir_.device()));
  // Stopping a service that is already stopped returns 0, not an error.
  EXPECT_EQ(registry_->stop_service("ndis5pkt"), 0);
}

TEST_F(ServiceRegistryTest, StartFailsWhenTheImageCannotRunOrEndsAtOnce) {
  // The copy of /bin/false lives in tmp, so the image path is one the test owns.
  std::filesystem::copy_file("/bin/false", dir_.tmp() + "/false");
  const std::string not_executable = dir_.tmp() + "/plain";
  std::ofstream(not_executable) << "not a program\n";
  // Mode 0600 has no execute bit, which is what produces EACCES.
  chmod(not_executable.c_str(), 0600);
  struct Case {
    const char* name;
    std::string image;
    int error;
  };
  const Case cases[] = {
      {"exits at once", dir_.tmp() + "/false", ESRCH},
      // The real helper refuses a device path where something else than a socket lies.
      {"helper that refuses its device", image_, ESRCH},
      {"missing", dir_.tmp() + "/missing", ENOENT},
      {"not executable", not_executable, EACCES},
  };
  // A regular file sits at the device path for every case. The real helper exits when it finds it,
  // and the other images never open the path at all.
  std::ofstream(dir_.device()) << "not a socket\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = helper_config();
    config.image_path = c.image;
    ASSERT_EQ(registry_->create_service(config), 0);
    const auto started = std::chrono::steady_clock::now();
    // ESRCH means the process started but was gone before its device opened. ENOENT and EACCES
    // come from a launch that never happened.
    EXPECT_EQ(registry_->start_service("ndis5pkt"), c.error);
    // It fails as soon as the process is gone, not at the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, timings_.start_bound);
    std::uint32_t state = 0;
    EXPECT_EQ(registry_->query_service("ndis5pkt", state), 0);
    EXPECT_EQ(state, kServiceStopped);
    EXPECT_EQ(value_of(entry_text(), "pid"), "");
    // Deleting the entry lets the next case's create succeed instead of returning EEXIST.
    ASSERT_EQ(registry_->delete_service("ndis5pkt"), 0);
  }
}

TEST_F(ServiceRegistryTest, StartThatNeverOpensItsDeviceIsKilledAtTheBound) {
  // Replacing registry_ destroys the previous registry, and the 300 ms bound keeps this test
  // short.
  registry_ = make_service_registry(dir_.registry(), {.start_bound = 300ms});
  auto config = helper_config();
  // exec replaces the shell with sleep under the same pid, so killing the recorded pid ends the
  // only process.
  config.image_path = write_script("hang", "#!/bin/sh\nexec sleep 60\n");
  ASSERT_EQ(registry_->create_service(config), 0);
  EXPECT_EQ(registry_->start_service("ndis5pkt"), ETIMEDOUT);
  // The sleep was the test's only child: nothing is left, running or unreaped.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::uint32_t state = 0;
  EXPECT_EQ(registry_->query_service("ndis5pkt", state), 0);
  EXPECT_EQ(state, kServiceStopped);
  EXPECT_EQ(value_of(entry_text(), "pid"), "");
}

// An entry whose process number now belongs to another program: that program is never
// signalled, the entry counts as stopped and can be replaced.
TEST_F(ServiceRegistryTest, NeverSignalsAnotherProgramAtTheEntrysNumber) {
  const pid_t sleeper = start_sleep();
  ASSERT_GT(sleeper, 0);
  // The sleep's own start time, so that only the executable tells it apart.
  const std::string stat = read_file("/proc/" + std::to_string(sleeper) + "/stat").value_or("");
  // Field 2 of /proc/<pid>/stat is the command name in parentheses and may contain spaces. Reading
  // therefore starts after the last ')', and the +2 skips the ") " in front of field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string start_time;
  // After reading fields 3 through 22, start_time holds field 22, the process's start time in
  // clock ticks since boot.
  for (int field = 3; field <= 22; ++field) fields >> start_time;

  struct Case {
    const char* name;
    std::string extra_lines;
  };
  const Case cases[] = {
      {"start time matches", "start_time=" + start_time + "\n"},
      {"no start time recorded", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(registry_->create_service(helper_config()), 0);
    // The appended line names the sleep as the pid, as if a helper recorded it earlier.
    std::ofstream(dir_.registry() + "/ndis5pkt", std::ios::app) << "pid=" << sleeper << "\n"
                                                                << c.extra_lines;
    std::uint32_t state = 0;
    EXPECT_EQ(registry_->query_service("ndis5pkt", state), 0);
    EXPECT_EQ(state, kServiceStopped);
    EXPECT_EQ(registry_->start_service("ndis5pkt"), 0);
    // The start launched a new helper instead of treating the sleep as running and returning
    // EBUSY.
    EXPECT_NE(value_of(entry_text(), "pid"), std::to_string(sleeper));
    EXPECT_EQ(registry_->stop_service("ndis5pkt"), 0);
    EXPECT_EQ(registry_->delete_service("ndis5pkt"), 0);
    // The sleep is still running and unreaped, so the registry neither signalled nor waited on it.
    EXPECT_TRUE(is_alive_child(sleeper));
  }
  // Reaping the sleep here means no child of the test is left for the ECHILD check in the bound
  // test.
  end_child(sleeper);
}

// A helper left running by an earlier registry (a crashed run) is known by its start time and
// executable, stopped, and reaped when it is this process's child.
TEST_F(ServiceRegistryTest, StopsAHelperAnEarlierRegistryStarted) {
  // Both registries read the same registry directory, so registry_ finds the entry that earlier
  // wrote.
  auto earlier = make_service_registry(dir_.registry());
  ASSERT_EQ(earlier->create_service(helper_config()), 0);
  ASSERT_EQ(earlier->start_service("ndis5pkt"), 0);
  const int pid = std::stoi(value_of(entry_text(), "pid"));

  std::uint32_t state = 0;
  ASSERT_EQ(registry_->query_service("ndis5pkt", state), 0);
  EXPECT_EQ(state, kServiceRunning);
  EXPECT_EQ(registry_->start_service("ndis5pkt"), EBUSY);
  ASSERT_EQ(registry_->stop_service("ndis5pkt"), 0);
  // The helper is reaped because it is a child of this test process, which started it through
  // earlier.
  EXPECT_TRUE(is_gone_and_reaped(pid));
  // The earlier registry reads the same entry, so it too now reports the service as stopped.
  ASSERT_EQ(earlier->query_service("ndis5pkt", state), 0);
  EXPECT_EQ(state, kServiceStopped);
}

}  // namespace
}  // namespace hw::platform
