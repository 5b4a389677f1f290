#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace hw::driver {

class Driver;

// Starts the thread that serves one connection. Throws std::system_error when the system has
// no thread to give (as std::thread does).
using ThreadStarter = std::function<std::thread(std::function<void()> serve)>;

// Serves the driver's device on a Unix-domain stream socket: each connection is one handle
// (created on connect, cleaned up and closed on disconnect), its requests read and answered in
// the framing of protocol.h. A read that pends never holds up the connection's next request,
// and a connection's requests never reach another handle. A peer that breaks the framing is
// disconnected; only peers of the helper's own user (or root) are served.
//
// Running short never ends the host: a connection whose thread cannot be started is closed at
// once, and while accepting fails for want of descriptors or memory the host tries again every
// 100 ms instead of spinning.
class DeviceHost {
 public:
  // Listens on socket_path, mode 0600. A path where another helper listens, or that is not a
  // socket, is refused; a socket left behind by a helper that died is replaced. Throws
  // std::system_error naming the path and the reason. start_thread serves each connection; the
  // default is std::thread.
  DeviceHost(Driver& driver, std::string socket_path, ThreadStarter start_thread = {});
  DeviceHost(const DeviceHost&) = delete;
  DeviceHost& operator=(const DeviceHost&) = delete;
  // Stops accepting, ends every connection as a disconnect does, and removes the socket.
  ~DeviceHost();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hw::driver
