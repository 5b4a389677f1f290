#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hw::platform {

// Facts about the running program and machine that the configuration reader records.
class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // Directory of the running executable, without a trailing separator.
  virtual std::string program_dir() const = 0;
  // The program's version as four numbers joined by ".".
  virtual std::string version_text() const = 0;
  // The machine's host name; empty when it cannot be had.
  virtual std::string host_name() const = 0;
};

// The Linux implementation: /proc/self/exe, the compiled-in version, gethostname.
std::unique_ptr<SystemInfo> make_system_info();

// The directory of /proc/self/exe. Empty when the link cannot be read; ends in " (deleted)"
// when the executable was removed while running, as the kernel reports it.
std::string executable_dir();

// The kernel's identifier of the calling thread.
std::uint64_t current_thread_id();

// Milliseconds since the system started, suspended time included.
std::uint64_t GetUptimeMs();

// When the system started: now less the uptime.
std::chrono::system_clock::time_point GetSystemBootTime(std::chrono::system_clock::time_point now);

// This process's resident set (VmRSS) and the memory of its page tables (VmPTE), the kernel
// memory charged to it, in bytes. Throw std::runtime_error when /proc/self/status cannot be
// read or lacks the line.
std::uint64_t GetWorkingSetSize();
std::uint64_t GetPagedPoolUsage();

// The value of the line "name:   N kB" of a /proc status text, in bytes; none when the text
// has no such line or it is not in kB.
std::optional<std::uint64_t> status_bytes(std::string_view status_text, std::string_view name);

}  // namespace hw::platform
