/*
 * Plays the packet driver's device on a Unix-domain socket. The constructor binds and listens at
 * the path, then starts an acceptor thread. That thread gives each accepted connection a server
 * thread of its own. A server reads a fixed-size request header and then its input bytes, records
 * device-control codes, asks the script for an answer, and sends a reply header followed by the
 * output. Installation objects report each Remove or Kill through count(). The destructor shuts
 * the sockets down to wake blocked threads, joins them, closes every descriptor and unlinks the
 * path.
 */
#include "tests/capture/fake_device.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace hw::capture {
namespace {

// Loops over short reads until the span is full. It returns false on an error or when the peer
// closes (recv gives 0), so a request cut off midway ends that connection.
bool receive_all(int fd, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    const ssize_t got = recv(fd, into.data(), into.size(), 0);
    if (got <= 0) return false;
    into = into.subspan(static_cast<std::size_t>(got));
  }
  return true;
}

}  // namespace

class FakeDevice::Installation final : public DriverInstallation {
 public:
  explicit Installation(FakeDevice& device) : device_(device) {}
  const std::string& DevicePath() const override { return device_.path(); }
  // Only the first of Remove or Kill is counted; every later call of either does nothing. For
  // example, Kill then Remove leaves removed 1 and killed 1.
  void Remove() override {
    if (removed_) return;
    removed_ = true;
    device_.count(false);
  }
  void Kill() override {
    if (removed_) return;
    removed_ = true;
    device_.count(true);
  }

 private:
  FakeDevice& device_;
  bool removed_ = false;
};

FakeDevice::FakeDevice(std::string path, Script script)
    : path_(std::move(path)), script_(std::move(script)) {
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The last byte of sun_path stays zero from the value-initialised struct, so an over-long path
  // is truncated rather than left unterminated.
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  // The socket is closed here before throwing, because no destructor runs when a constructor
  // throws.
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 4) != 0) {
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("fake device cannot listen at " + path_);
  }
  acceptor_ = std::jthread([this] { accept_connections(); });
}

FakeDevice::~FakeDevice() {
  // Wakes the acceptor and every server, blocked in accept or recv.
  shutdown(listener_, SHUT_RDWR);
  // The acceptor is joined first so that no new server can be pushed after servers_ is moved out
  // below.
  acceptor_.join();
  std::vector<std::jthread> servers;
  {
    std::scoped_lock lock(mutex_);
    for (const int fd : connections_) shutdown(fd, SHUT_RDWR);
    // The threads are moved out under the lock but joined outside it, because each server takes
    // mutex_ to record codes and would block if the lock were held.
    servers = std::move(servers_);
  }
  servers.clear();  // joins
  // Descriptors are closed only after every server has been joined, so no server can recv on a
  // closed or reused descriptor.
  for (const int fd : connections_) close(fd);
  close(listener_);
  unlink(path_.c_str());
}

void FakeDevice::accept_connections() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Fails once the destructor shuts the listener down, which ends this thread.
    if (fd < 0) return;
    std::scoped_lock lock(mutex_);
    connections_.push_back(fd);
    servers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeDevice::serve(int fd) {
  for (;;) {
    std::array<std::uint8_t, driver::kRequestHeaderBytes> bytes{};
    if (!receive_all(fd, bytes)) return;
    const auto request = driver::decode_request(bytes);
    // A header that does not decode ends the connection.
    if (!request) return;
    std::vector<std::uint8_t> input(request->input_length);
    if (!receive_all(fd, input)) return;
    if (request->kind == static_cast<std::uint32_t>(driver::RequestKind::kDeviceControl)) {
      std::scoped_lock lock(mutex_);
      codes_.push_back(request->code);
    }
    const auto answer = script_(*request, input);
    // With no answer, the request stays unanswered and the loop goes on to read the next request
    // on the same connection.
    if (!answer) continue;
    const auto header =
        driver::encode_reply({.status = answer->status,
                              .length = static_cast<std::uint32_t>(answer->output.size()),
                              .id = request->id});
    // The reply echoes the request's id. MSG_NOSIGNAL turns a closed peer into an error return
    // instead of a SIGPIPE.
    if (send(fd, header.data(), header.size(), MSG_NOSIGNAL) < 0) return;
    if (!answer->output.empty() &&
        send(fd, answer->output.data(), answer->output.size(), MSG_NOSIGNAL) < 0) {
      return;
    }
  }
}

std::vector<std::uint32_t> FakeDevice::codes() const {
  std::scoped_lock lock(mutex_);
  return codes_;
}

// Each call of the returned installer makes a fresh Installation that refers to this device, so
// the device must outlive every installation it hands out.
DriverInstaller FakeDevice::installer() {
  return [this]() -> std::unique_ptr<DriverInstallation> {
    return std::make_unique<Installation>(*this);
  };
}

void FakeDevice::count(bool killed) {
  std::scoped_lock lock(mutex_);
  ++removed_;
  if (killed) ++killed_;
}

int FakeDevice::removed() const {
  std::scoped_lock lock(mutex_);
  return removed_;
}

int FakeDevice::killed() const {
  std::scoped_lock lock(mutex_);
  return killed_;
}

}  // namespace hw::capture
