#include "platform/process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/spawn_setup.h"

namespace hw::platform {
namespace {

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
  const SpawnSetup setup({.streams = SpawnOptions::Streams::kNull, .working_dir = &working_dir});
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
  const SpawnSetup setup({.streams = SpawnOptions::Streams::kNull, .working_dir = &working_dir});
  pid_t pid = 0;
  if (const int e = setup.spawn("/bin/sh", /*search_path=*/false, argv, pid); e != 0) return e;
  wait_for(pid);  // how the script ended is its own affair, as with start_script
  return 0;
}

bool run_and_wait(const std::vector<std::string>& argv) {
  const SpawnSetup setup({});
  pid_t pid = 0;
  if (argv.empty() || setup.spawn(argv[0].c_str(), /*search_path=*/true, argv, pid) != 0) {
    return false;
  }
  const int status = wait_for(pid);
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace hw::platform
