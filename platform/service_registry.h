#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hw::platform {

// Where the service's run-time files live: $HOSTWARDEN_RUN_DIR when set and not empty, else
// "/run". The registry is service_run_dir()/services, the packet driver's device socket
// device_dir()/ndis5pkt.
std::string run_dir();

// The service's own run-time folder: $RUNTIME_DIRECTORY (the first of its ':'-separated
// folders), which systemd sets for RuntimeDirectory=, when set and not empty and
// HOSTWARDEN_RUN_DIR is not; else run_dir()/hostwarden.
std::string service_run_dir();

// The folder of the packet driver's device socket: service_run_dir() when that is systemd's
// RUNTIME_DIRECTORY (an unprivileged service may write nowhere else), else run_dir().
std::string device_dir();

// The values an entry records, as the kernel-driver service they stand for knows them.
inline constexpr std::uint32_t kServiceKernelDriver = 1;  // service type
inline constexpr std::uint32_t kServiceDemandStart = 3;   // start type
inline constexpr std::uint32_t kServiceErrorNormal = 1;   // error control

// A service's state as query_service reports it.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

// What an entry says about its service. device_path is the Unix-domain socket that accepts
// connections once the service runs. No field may hold a line break.
struct ServiceConfig {
  std::string service_name;
  std::string display_name;
  std::uint32_t service_type = kServiceKernelDriver;
  std::uint32_t start_type = kServiceDemandStart;
  std::uint32_t error_control = kServiceErrorNormal;
  std::string image_path;
  std::vector<std::string> arguments;
  std::string device_path;
};

// How long start_service waits for the device to accept and stop_service for the process to
// end, and how often start_service looks at the device meanwhile.
struct ServiceTimings {
  std::chrono::milliseconds start_bound{10'000};
  std::chrono::milliseconds stop_bound{10'000};
  std::chrono::milliseconds start_poll{10};
};

// A user-mode service registry: one entry per service in a directory, each service an
// executable image run as a process of its own. Every operation returns 0 or an errno value.
// Entries live on disk, so an entry made by another process (or an earlier, crashed run) is
// seen and can be stopped and deleted; a process is signalled only once it is known to be the
// entry's own (see stop_service). One object is used by one thread at a time; several objects
// and processes may share a directory.
class ServiceRegistry {
 public:
  virtual ~ServiceRegistry() = default;

  // Adds an entry, creating the directory (mode 0700) as needed. EEXIST when one of that name
  // is present; EINVAL for a name that is no plain file name or a field with a line break.
  virtual int create_service(const ServiceConfig& config) = 0;
  // Reads an entry. ENOENT when absent, EINVAL when it cannot be read as an entry.
  virtual int open_service(const std::string& name, ServiceConfig& config) = 0;
  // Removes an entry, without stopping its process. ENOENT when absent.
  virtual int delete_service(const std::string& name) = 0;
  // Spawns the image with its arguments (standard input and output on /dev/null, standard
  // error inherited, a process group of its own) and blocks until the device socket accepts a
  // connection from that very process. A service already running gives EBUSY. A process that
  // ends first gives ESRCH; one whose device does not accept within start_bound is killed
  // (SIGKILL) and reaped and gives ETIMEDOUT. The spawn's own errno (ENOENT, EACCES, ...)
  // otherwise.
  virtual int start_service(const std::string& name) = 0;
  // Sends SIGTERM and blocks until the process has exited; after stop_bound it sends SIGKILL
  // and waits as long again (ETIMEDOUT if even that does not end it). A process is signalled
  // only when it is the one this registry spawned for the entry, or when its start time and
  // executable match what the entry recorded; a recorded process that is gone or is another
  // program now leaves the entry simply stopped. A process that is a child of this one is
  // reaped. 0 also when nothing ran.
  virtual int stop_service(const std::string& name) = 0;
  // The service's state (kServiceStopped ... kServiceRunning); reaps an exited child.
  virtual int query_service(const std::string& name, std::uint32_t& state) = 0;
};

// The registry in directory (created on the first create_service).
std::unique_ptr<ServiceRegistry> make_service_registry(std::string directory,
                                                       ServiceTimings timings = {});

// The registry at service_run_dir()/services.
std::unique_ptr<ServiceRegistry> make_service_registry();

}  // namespace hw::platform
