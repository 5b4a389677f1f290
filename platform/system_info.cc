#include "platform/system_info.h"

#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#ifndef HW_VERSION_TEXT
#error "HW_VERSION_TEXT must be set by the build"
#endif

namespace hw::platform {
namespace {

class LinuxSystemInfo final : public SystemInfo {
 public:
  std::string program_dir() const override { return executable_dir(); }
  std::string version_text() const override { return HW_VERSION_TEXT; }
  std::string host_name() const override {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return std::string(name, strnlen(name, sizeof name));
  }
};

}  // namespace

std::unique_ptr<SystemInfo> make_system_info() { return std::make_unique<LinuxSystemInfo>(); }

std::string executable_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(gettid()); }

std::uint64_t GetUptimeMs() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

}  // namespace hw::platform
