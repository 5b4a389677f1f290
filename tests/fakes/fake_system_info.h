#pragma once

#include <string>

#include "platform/system_info.h"

namespace hw::fakes {

// Program directory, version and host name as the test sets them.
class FakeSystemInfo final : public platform::SystemInfo {
 public:
  std::string program_dir() const override { return program_dir_; }
  std::string version_text() const override { return version_text_; }
  std::string host_name() const override { return host_name_; }

  std::string program_dir_;
  std::string version_text_ = "1.0.0.17";
  std::string host_name_ = "watcher";
};

}  // namespace hw::fakes
