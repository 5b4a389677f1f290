#pragma once

#include <functional>
#include <memory>
#include <string>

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
};

// Installs and starts the packet driver's helper; throws std::runtime_error whose what() is
// the text the service logs after "start_ exception: ".
using DriverInstaller = std::function<std::unique_ptr<DriverInstallation>()>;

}  // namespace hw::capture
