#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hw::platform {
class ServiceRegistry;
}

namespace hw::capture {

// The packet driver's helper installed and running for one capture, from InstallPacketDriver
// until Remove().
class DriverInstallation {
 public:
  virtual ~DriverInstallation() = default;
  // The helper's device socket, which a client connects to.
  virtual const std::string& DevicePath() const = 0;
  // Stops the helper (waits until it has exited, bounded), deletes its registry entry and its
  // image file. Failures are ignored. Safe to call twice. Any one thread.
  virtual void Remove() = 0;
  // Remove() for a helper known to be hung: SIGKILL at once, without waiting out a SIGTERM
  // (a stopped process never acts on one). Does nothing after Remove().
  virtual void Kill() = 0;
};

// Installs and starts the packet driver's helper; throws std::runtime_error whose what() is
// the text the service logs after "start_ exception: ".
using DriverInstaller = std::function<std::unique_ptr<DriverInstallation>()>;

// Installs the helper embedded in this program (resource RCDATA/NDIS5PKT) and starts it:
// locks service_run_dir()/ndis5pkt.lock for the life of the installation (one service owns
// the helper of a run directory; while another live one holds the lock, this throws "another
// Hostwarden owns the packet driver in DIR (pid N)" and touches nothing), writes the helper
// to a new file "~HEX.sys" in GetTempDir(), enters it in the service registry
// (service_run_dir()/services) as "ndis5pkt", replacing and stopping an entry an earlier run
// left, and starts it as "IMAGE --socket device_dir()/ndis5pkt", returning once that socket
// accepts. Blocks up to the registry's bounds (10 s to start, 10 s each for SIGTERM and SIGKILL
// of an earlier helper). Throws std::runtime_error naming the step that failed, after removing
// what it made; the message is one line. The result's destructor calls Remove(), which also
// releases the lock.
std::unique_ptr<DriverInstallation> InstallPacketDriver();

// The kernel-driver service as the service control manager knows it, over the user-mode
// service registry. Fill in the fields, then ConnectScm and InstallDriver (or
// OpenDriverService), StartDriver; StopDriver and RemoveDriver at the end. The operations
// return 0 or an errno value. Used by one thread at a time.
//
// StartDriver returns once the helper's device accepts, polling it every 10 ms (a start takes
// milliseconds); after 10 s it kills the helper and gives ETIMEDOUT. StopDriver sends SIGTERM
// and waits for the exit; after 10 s it sends SIGKILL and waits again as long. Both bounds are
// the registry's (platform::ServiceTimings).
class clsDriverController {
 public:
  clsDriverController();
  clsDriverController(const clsDriverController&) = delete;
  clsDriverController& operator=(const clsDriverController&) = delete;
  ~clsDriverController();

  // Opens the registry at service_run_dir()/services (created by InstallDriver).
  int ConnectScm();
  // Opens the existing entry ServiceName; ENOENT when there is none.
  int OpenDriverService();
  // The entry's state: 1 stopped, 2 start pending, 3 stop pending, 4 running.
  int QueryDriverState(std::uint32_t& state);
  // Creates the entry from the fields. An entry of that name left from before is stopped
  // (its process only if it is that entry's own) and deleted first.
  int InstallDriver();
  // Deletes the entry (without stopping it).
  int RemoveDriver();
  // Starts the entry's image and waits until it runs (see above).
  int StartDriver();
  // Stops it and waits until it has exited (see above).
  int StopDriver();
  // Forgets the opened entry; the registry entry itself stays.
  void CloseDriverService();

  // The registry, once ConnectScm succeeded.
  std::unique_ptr<platform::ServiceRegistry> ScmHandle;
  // Whether an entry is open (after InstallDriver or OpenDriverService).
  bool ServiceHandle = false;
  std::string ServiceName;
  std::string DisplayName;
  std::uint32_t ServiceType = 0;
  std::uint32_t StartType = 0;
  std::uint32_t ErrorControl = 0;
  std::string ImagePath;
  // The image's arguments and the device socket that shows it running.
  std::vector<std::string> ImageArguments;
  std::string DevicePath;
};

// The directory for temporary files: $TMPDIR when set, not empty and a directory that exists
// or can be created (mode 0700), else /tmp, else /var/tmp. A directory that its group or
// everyone may write to without the sticky bit will not do: others could replace the helper's
// image there. Throws std::runtime_error naming the last directory tried and why when none
// will do.
std::string GetTempDir();

// Creates a new empty file "~HEX.tmp" (HEX upper-case hexadecimal digits) in GetTempDir(),
// exclusively (never through a symbolic link) and with mode 0700, and returns its full path.
// Throws std::runtime_error.
std::string CreateTempFile();

// Writes all bytes of the resource (found by name and type in any letter case) to path,
// replacing its content; a symbolic link at path is refused. Throws std::runtime_error naming
// the resource or the file.
void SaveResourceToFile(const std::string& name, const std::string& type, const std::string& path);

// CreateTempFile, then SaveResourceToFile into it, written through the descriptor that created
// the file rather than by its name again; the file is deleted again when that fails.
std::string ExtractResourceToTempFile(const std::string& name, const std::string& type);

}  // namespace hw::capture
