#pragma once

#include <mutex>
#include <stdexcept>

#include "service/settings.h"

namespace hw::alerts {
class ActivityLog;
}
namespace hw::platform {
class SystemInfo;
}  // namespace hw::platform

namespace hw::service {

// A configuration value that cannot be converted, or a config.INI that cannot be read.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads config.INI from the program directory into the settings. The referenced objects must
// outlive the reader. Any thread; reads run one at a time.
class ConfigReader {
 public:
  ConfigReader(SettingsStore& settings, const platform::SystemInfo& system,
               const alerts::ActivityLog& log);

  // Records the program directory and version, writes the banner lines, reads the settings in
  // their fixed order, then records the host name and the default mail subject. Without a
  // config.INI no setting changes. A value that cannot be converted throws ConfigError at its
  // key and no setting read from the file changes, nor the host name and subject; only the
  // program directory and version are recorded. A failing log write throws alerts::IoError
  // likewise.
  void ReadConfig();

 private:
  SettingsStore& settings_;
  const platform::SystemInfo& system_;
  const alerts::ActivityLog& log_;
  // Keeps two re-reads from interleaving their updates.
  std::mutex read_mutex_;
};

}  // namespace hw::service
