/*
 * Answers SystemInfo and the free helpers for Linux. The executable's folder comes from the
 * /proc/self/exe link, the version from the build's macro, and the thread id from gettid. Uptime
 * comes from the boot clock, and boot time is the given now minus it. The two memory sizes are
 * read from /proc/self/status through status_bytes, which holds all the parsing.
 */
#include "platform/system_info.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#ifndef HW_VERSION_TEXT
#error "HW_VERSION_TEXT must be set by the build"
#endif

namespace hw::platform {
namespace {

// Reads the whole file before searching it, so a line's position does not matter; an unreadable
// file or an absent line throws rather than reporting zero.
std::uint64_t own_status_bytes(std::string_view name) {
  std::ifstream in("/proc/self/status");
  if (!in) throw std::runtime_error("cannot read /proc/self/status");
  std::ostringstream text;
  text << in.rdbuf();
  const auto bytes = status_bytes(text.str(), name);
  if (!bytes) throw std::runtime_error("/proc/self/status has no " + std::string(name) + " line");
  return *bytes;
}

class LinuxSystemInfo final : public SystemInfo {
 public:
  std::string program_dir() const override { return executable_dir(); }
  std::string version_text() const override { return HW_VERSION_TEXT; }
  std::string host_name() const override {
    // One byte is kept back so the buffer stays terminated even if a long name is truncated
    // without a NUL; strnlen bounds the length either way.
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

// CLOCK_BOOTTIME keeps counting while suspended; 5 s and 250000000 ns give 5 * 1000 + 250 = 5250.
std::uint64_t GetUptimeMs() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

std::chrono::system_clock::time_point GetSystemBootTime(std::chrono::system_clock::time_point now) {
  return now - std::chrono::milliseconds(GetUptimeMs());
}

std::uint64_t GetWorkingSetSize() { return own_status_bytes("VmRSS"); }

std::uint64_t GetPagedPoolUsage() { return own_status_bytes("VmPTE"); }

// Only the first line whose name is followed directly by ":" counts, so "VmRSSx:" is skipped; if
// that line is malformed, the result is none without looking further. "VmRSS:\t  1234 kB" skips
// the blanks, reads 1234, and gives 1234 * 1024 = 1263616. The last line may lack a newline; npos
// then ends it at the text's end.
std::optional<std::uint64_t> status_bytes(std::string_view status_text, std::string_view name) {
  for (std::size_t at = 0; at < status_text.size();) {
    std::size_t end = status_text.find('\n', at);
    if (end == std::string_view::npos) end = status_text.size();
    std::string_view line = status_text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(name) || line.substr(name.size(), 1) != ":") continue;
    line.remove_prefix(name.size() + 1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    std::uint64_t kib = 0;
    const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (ec != std::errc() || std::string_view(rest, line.data() + line.size()) != " kB" ||
        kib > std::numeric_limits<std::uint64_t>::max() / 1024) {
      return std::nullopt;
    }
    return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace hw::platform
