#pragma once

#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/fakes/temp_dir.h"

namespace hw::fakes {

// Makes LC_TIME the named glibc locale ("en_US", as UTF-8), built with localedef into a
// directory of the process's own, since a minimal system has no locale but C. Built once per
// process. False, with the reason in *why, when it cannot be built or set.
inline bool use_built_locale(const std::string& name, std::string* why) {
  static TempDir dir;
  const std::string full = name + ".UTF-8";
  if (!std::filesystem::exists(dir.path() / full)) {
    const std::string command =
        "localedef -i " + name + " -f UTF-8 '" + (dir.path() / full).string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      *why = "localedef cannot build " + full + " (Debian package: locales)";
      return false;
    }
  }
  setenv("LOCPATH", dir.path().c_str(), 1);
  if (std::setlocale(LC_TIME, full.c_str()) == nullptr) {
    *why = "setlocale(LC_TIME, " + full + ") failed";
    return false;
  }
  return true;
}

}  // namespace hw::fakes
