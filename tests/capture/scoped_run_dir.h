#pragma once

#include <optional>
#include <string>

namespace hw::capture {

// A temporary directory for one test, set as HOSTWARDEN_RUN_DIR (so the registry and the
// helper's socket live in it) with TMPDIR at its subdirectory "tmp", where the helper's image
// is written. Both variables are put back and the directory removed when it goes.
class ScopedRunDir {
 public:
  ScopedRunDir();
  ScopedRunDir(const ScopedRunDir&) = delete;
  ScopedRunDir& operator=(const ScopedRunDir&) = delete;
  ~ScopedRunDir();

  const std::string& path() const { return path_; }
  std::string tmp() const { return path_ + "/tmp"; }
  std::string registry() const { return path_ + "/hostwarden/services"; }
  std::string device() const { return path_ + "/ndis5pkt"; }

 private:
  std::string path_;
  std::optional<std::string> old_run_dir_;
  std::optional<std::string> old_tmpdir_;
};

// Sets or unsets an environment variable until it goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

// The value of key in a registry entry's text, or "" when it has no such line.
std::string value_of(const std::string& entry, const std::string& key);

// Whether a Unix-domain stream socket at path accepts a connection.
bool accepts(const std::string& path);

// Whether pid is gone from this process: not running and not left a zombie child (reaped).
bool is_gone_and_reaped(int pid);

}  // namespace hw::capture
