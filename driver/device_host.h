#pragma once

#include <memory>
#include <string>

namespace hw::driver {

class Driver;

// Serves the driver's device on a Unix-domain stream socket: each connection is one handle
// (created on connect, cleaned up and closed on disconnect), its requests read and answered in
// the framing of protocol.h. A read that pends never holds up the connection's next request,
// and a connection's requests never reach another handle. A peer that breaks the framing is
// disconnected; only peers of the helper's own user (or root) are served.
class DeviceHost {
 public:
  // Listens on socket_path, mode 0600. A path where another helper listens, or that is not a
  // socket, is refused; a socket left behind by a helper that died is replaced. Throws
  // std::system_error naming the path and the reason.
  DeviceHost(Driver& driver, std::string socket_path);
  DeviceHost(const DeviceHost&) = delete;
  DeviceHost& operator=(const DeviceHost&) = delete;
  // Stops accepting, ends every connection as a disconnect does, and removes the socket.
  ~DeviceHost();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hw::driver
