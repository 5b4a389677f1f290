/*
 * Test helpers that scope environment changes and inspect what the code under test leaves behind.
 * ScopedRunDir saves HOSTWARDEN_RUN_DIR and TMPDIR, creates a unique directory under /tmp with a
 * "tmp" subdirectory, and points both variables there. On destruction it restores each saved
 * value, unsets one that was absent, and removes the tree. ScopedEnv does the same for a single
 * variable. The free functions read a file, pick a key=value line, probe a Unix socket and check
 * that a child was reaped.
 */
#include "tests/capture/scoped_run_dir.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hw::capture {
namespace {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

void put_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

ScopedRunDir::ScopedRunDir()
    : old_run_dir_(get_env("HOSTWARDEN_RUN_DIR")), old_tmpdir_(get_env("TMPDIR")) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char name[] = "/tmp/hw_run_XXXXXX";
  // When this throws, the destructor does not run, but no variable has been changed yet.
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
  std::filesystem::create_directory(tmp());
  setenv("HOSTWARDEN_RUN_DIR", path_.c_str(), 1);
  setenv("TMPDIR", tmp().c_str(), 1);
}

ScopedRunDir::~ScopedRunDir() {
  put_env("HOSTWARDEN_RUN_DIR", old_run_dir_);
  put_env("TMPDIR", old_tmpdir_);
  std::error_code ignored;  // a test that failed midway may leave anything; remove what can be
  // The error_code overload makes removal failures silent instead of throwing from a destructor.
  std::filesystem::remove_all(path_, ignored);
}

// Only the pointer is kept, so name must outlive this object.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name), old_(get_env(name)) {
  put_env(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
}

ScopedEnv::~ScopedEnv() { put_env(name_, old_); }

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string value_of(const std::string& entry, const std::string& key) {
  const std::string prefix = key + "=";
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);) {
    // The first matching line wins, and the "=" in the prefix blocks partial keys. With
    // "ImagePath=/x\nType=1", "Type" gives "1" and "Image" gives "".
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return "";
}

bool accepts(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero, so a path of that size or longer is refused.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

bool is_gone_and_reaped(int pid) {
  // A child that is still a zombie would be found by waitpid; one reaped gives ECHILD.
  return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD && kill(pid, 0) != 0 &&
         errno == ESRCH;
}

}  // namespace hw::capture
