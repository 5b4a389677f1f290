/*
 * Builds the posix_spawn attributes and file actions once, in the constructor, and reuses them for
 * every spawn call until the destructor releases them. A child gets an empty signal mask, default
 * handling for the listed signals, optionally a process group of its own, standard streams per
 * SpawnOptions, no descriptor from 3 up, and optionally another working directory.
 */
#include "platform/spawn_setup.h"

#include <fcntl.h>
#include <signal.h>

extern char** environ;

namespace hw::platform {

SpawnSetup::SpawnSetup(const SpawnOptions& options) {
  posix_spawnattr_init(&attr_);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr_, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Only these signals are reset; a signal the service ignores and that is not listed stays
  // ignored in the child, because exec keeps ignored dispositions.
  for (int s : {SIGTERM, SIGINT, SIGTSTP, SIGCONT, SIGHUP, SIGPIPE, SIGCHLD}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  // The mask and defaults above take effect only with these flags; setpgroup(0) makes the child's
  // own pid its group id.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&attr_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr_, flags);

  posix_spawn_file_actions_init(&actions_);
  if (options.streams != SpawnOptions::Streams::kInherited) {
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.streams == SpawnOptions::Streams::kNull) {
    posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors lacking close-on-exec would otherwise leak into every child.
  posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  if (options.working_dir != nullptr) {
    posix_spawn_file_actions_addchdir_np(&actions_, options.working_dir->c_str());
  }
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

int SpawnSetup::spawn(const char* path, bool search_path, const std::vector<std::string>& argv,
                      pid_t& pid) const {
  // The pointers borrow argv's strings, so argv must outlive the call; posix_spawn does not write
  // through them, and the final nullptr ends the list exec expects.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return search_path ? posix_spawnp(&pid, path, &actions_, &attr_, args.data(), environ)
                     : posix_spawn(&pid, path, &actions_, &attr_, args.data(), environ);
}

}  // namespace hw::platform
