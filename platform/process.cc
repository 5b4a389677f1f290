#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace hw::platform {
namespace {

// posix_spawn attributes and file actions for a child that starts clean: default signal mask
// and dispositions (the service blocks its control signals in every thread), standard streams
// on /dev/null, no other descriptor inherited, optionally another working directory.
class SpawnSetup {
 public:
  explicit SpawnSetup(const std::string* working_dir, bool quiet) {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGTSTP, SIGCONT, SIGHUP, SIGPIPE, SIGCHLD}) {
      sigaddset(&defaults, s);
    }
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    posix_spawn_file_actions_init(&actions_);
    if (quiet) {
      posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (working_dir != nullptr) {
      posix_spawn_file_actions_addchdir_np(&actions_, working_dir->c_str());
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }

  // Returns 0 or the errno value.
  int spawn(const char* path, bool search_path, const std::vector<std::string>& argv,
            pid_t& pid) const {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return search_path ? posix_spawnp(&pid, path, &actions_, &attr_, args.data(), environ)
                       : posix_spawn(&pid, path, &actions_, &attr_, args.data(), environ);
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// 0 when the shell can read the script, else the errno value of why not. The shell would only
// say so on its own standard error, which is /dev/null.
int check_script(const std::string& script) {
  struct stat st {};
  if (stat(script.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (access(script.c_str(), R_OK) != 0) return errno;
  return 0;
}

}  // namespace

int start_script(const std::string& script, const std::vector<std::string>& args,
                 const std::string& working_dir) {
  if (const int e = check_script(script)) return e;

  // A short-lived shell puts the script in the background and exits at once; the script is
  // then no child of ours, and we only wait for that shell. "$0" and "$@" hand the script
  // path and the arguments over unparsed.
  std::vector<std::string> argv = {"/bin/sh", "-c", "/bin/sh \"$0\" \"$@\" &", script};
  argv.insert(argv.end(), args.begin(), args.end());
  const SpawnSetup setup(&working_dir, /*quiet=*/true);
  pid_t pid = 0;
  if (const int e = setup.spawn("/bin/sh", /*search_path=*/false, argv, pid); e != 0) return e;
  wait_for(pid);
  return 0;
}

int run_script(const std::string& script, const std::vector<std::string>& args,
               const std::string& working_dir) {
  if (const int e = check_script(script)) return e;
  std::vector<std::string> argv = {"/bin/sh", script};
  argv.insert(argv.end(), args.begin(), args.end());
  const SpawnSetup setup(&working_dir, /*quiet=*/true);
  pid_t pid = 0;
  if (const int e = setup.spawn("/bin/sh", /*search_path=*/false, argv, pid); e != 0) return e;
  wait_for(pid);  // how the script ended is its own affair, as with start_script
  return 0;
}

bool run_and_wait(const std::vector<std::string>& argv) {
  const SpawnSetup setup(nullptr, /*quiet=*/false);
  pid_t pid = 0;
  if (argv.empty() || setup.spawn(argv[0].c_str(), /*search_path=*/true, argv, pid) != 0) {
    return false;
  }
  const int status = wait_for(pid);
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace hw::platform
