#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace hw::platform {

// What a child started by SpawnSetup gets besides a clean start.
struct SpawnOptions {
  enum class Streams {
    kInherited,  // all three as the service has them
    kNull,       // all three on /dev/null
    kErrorOnly,  // input and output on /dev/null, standard error inherited
  };
  Streams streams = Streams::kInherited;
  const std::string* working_dir = nullptr;  // none: the service's own
  bool own_process_group = false;            // so a terminal's ^C reaches only the service
};

// posix_spawn attributes and file actions for a child that starts clean: default signal mask
// and dispositions (the service blocks its control signals in every thread) and no descriptor
// inherited past the standard three.
class SpawnSetup {
 public:
  explicit SpawnSetup(const SpawnOptions& options);
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup();

  // Starts path with argv (argv[0] included); search_path looks path up in PATH. Returns 0 or
  // the errno value.
  int spawn(const char* path, bool search_path, const std::vector<std::string>& argv,
            pid_t& pid) const;

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace hw::platform
