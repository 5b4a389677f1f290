#include "driver/device_host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "driver/ndis5pkt.h"
#include "driver/request_stream.h"

namespace hw::driver {
namespace {

// A peer that stops reading its replies is cut off rather than allowed to hold up the thread
// that completes its read (an adapter's receive thread).
constexpr timeval kSendPatience{.tv_sec = 5, .tv_usec = 0};
constexpr std::size_t kReceiveChunk = 64 * 1024;
// While accepting fails for want of descriptors or memory, the listener stays readable: the
// next try waits this long (or for the stop) rather than spinning.
constexpr int kAcceptBackOffMs = 100;

[[noreturn]] void fail(const std::string& path, const char* what, int error) {
  throw std::system_error(error, std::generic_category(), path + ": " + what);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) fail(path, "path too long", ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Removes a socket a dead helper left at path; refuses a live one and anything not a socket.
void clear_stale_socket(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    fail(path, "cannot be examined", errno);
  }
  if (!S_ISSOCK(info.st_mode)) fail(path, "exists and is not a socket", EEXIST);
  const Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = address_of(path);
  if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    fail(path, "another helper is listening there", EADDRINUSE);
  }
  if (errno != ECONNREFUSED) fail(path, "cannot be examined", errno);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) fail(path, "cannot be replaced", errno);
}

// One connection: one handle of the driver.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Driver& driver, int fd) : driver_(driver), fd_(fd) {}

  int fd() const { return fd_.get(); }

  // Reads and runs requests until the peer goes or breaks the framing; then the handle is
  // cleaned up and closed.
  void serve() {
    const std::shared_ptr<FileObject> file = driver_.Create();
    RequestStream stream;
    std::vector<std::uint8_t> chunk(kReceiveChunk);
    for (;;) {
      const ssize_t got = recv(fd_.get(), chunk.data(), chunk.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      stream.append(std::span(chunk.data(), static_cast<std::size_t>(got)));
      while (auto request = stream.next()) run(*file, std::move(*request));
      if (stream.spoilt()) break;
    }
    shutdown(fd_.get(), SHUT_RDWR);
    driver_.Cleanup(*file);
    driver_.Close(*file);
  }

 private:
  void run(FileObject& file, Request request) {
    const std::uint64_t id = request.header.id;
    Completion done = [self = shared_from_this(), id](NTSTATUS status,
                                                      std::span<const std::uint8_t> output) {
      self->reply(id, status, output);
    };
    switch (static_cast<RequestKind>(request.header.kind)) {
      case RequestKind::kRead:
        driver_.Read(file, request.header.output_length, std::move(done));
        return;
      case RequestKind::kWrite:
        driver_.Write(file, std::move(request.input), std::move(done));
        return;
      case RequestKind::kDeviceControl:
        driver_.DeviceControl(file, request.header.code, request.input,
                              request.header.output_length, std::move(done));
        return;
      case RequestKind::kCancel:
        driver_.CancelIo(file);
        done(STATUS_SUCCESS, {});
        return;
    }
    done(STATUS_NOT_SUPPORTED, {});
  }

  // Any thread. A reply that cannot be delivered ends the connection.
  void reply(std::uint64_t id, NTSTATUS status, std::span<const std::uint8_t> output) {
    const auto header = encode_reply(
        {.status = status, .length = static_cast<std::uint32_t>(output.size()), .id = id});
    std::scoped_lock lock(send_mutex_);
    if (broken_) return;
    if (!send_all(header) || !send_all(output)) {
      broken_ = true;
      shutdown(fd_.get(), SHUT_RDWR);
    }
  }

  bool send_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
  }

  Driver& driver_;
  Fd fd_;
  std::mutex send_mutex_;
  bool broken_ = false;
};

}  // namespace

struct DeviceHost::Impl {
  Impl(Driver& d, std::string p, ThreadStarter s)
      : driver(d), path(std::move(p)), start_thread(std::move(s)) {
    if (!start_thread) {
      start_thread = [](std::function<void()> serve) { return std::thread(std::move(serve)); };
    }
  }

  void accept_loop() {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    bool back_off = false;
    for (;;) {
      // Backing off, only the stop is watched: the listener would wake the loop at once.
      const int ready = back_off ? poll(&fds[1], 1, kAcceptBackOffMs) : poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      back_off =
          fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
      if (fd < 0) continue;
      if (!peer_allowed(fd)) {
        ::close(fd);
        continue;
      }
      timeval patience = kSendPatience;
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      serve(fd);
    }
  }

  // Serves the accepted connection fd on a thread of its own; without a thread (or the memory
  // for the connection) it is closed, and the peer sees its connection end.
  void serve(int fd) {
    std::shared_ptr<Connection> connection;
    try {
      connection = std::make_shared<Connection>(driver, fd);
    } catch (const std::bad_alloc&) {
      ::close(fd);
      return;
    }
    std::scoped_lock lock(mutex);
    reap_finished();
    // The entry first, so that a thread once started always has one to be joined from.
    try {
      Served& served = connections.emplace_back(Served{connection, {}});
      try {
        served.thread = start_thread([connection] { connection->serve(); });
      } catch (const std::exception&) {
        connections.pop_back();
      }
    } catch (const std::bad_alloc&) {
    }
    // Unless a thread took it, the connection's descriptor closes with its last owner, here.
  }

  // The device belongs to the helper's user: root, or whoever runs a test helper.
  static bool peer_allowed(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == 0 || peer.uid == geteuid();
  }

  // Joins the threads of connections that have ended. With mutex held.
  void reap_finished() {
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->connection.use_count() == 1 && it->thread.joinable()) {
        // Only this list still owns it: serve() has returned and no completion is pending.
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  struct Served {
    std::shared_ptr<Connection> connection;
    std::thread thread;
  };

  Driver& driver;
  const std::string path;
  ThreadStarter start_thread;
  Fd listener;
  Fd stop{eventfd(0, EFD_CLOEXEC)};
  std::thread acceptor;
  std::mutex mutex;
  std::list<Served> connections;
};

DeviceHost::DeviceHost(Driver& driver, std::string socket_path, ThreadStarter start_thread)
    : impl_(std::make_unique<Impl>(driver, std::move(socket_path), std::move(start_thread))) {
  const std::string& path = impl_->path;
  const sockaddr_un address = address_of(path);
  clear_stale_socket(path);
  impl_->listener = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl_->listener.get() < 0) fail(path, "cannot create a socket", errno);
  // Created 0600 from the start: no moment at which another user could connect.
  const mode_t old_mask = umask(0177);
  const int bound =
      bind(impl_->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  umask(old_mask);
  if (bound != 0) fail(path, "cannot listen", bind_error);
  if (listen(impl_->listener.get(), 16) != 0) {
    const int error = errno;
    unlink(path.c_str());
    fail(path, "cannot listen", error);
  }
  if (impl_->stop.get() < 0) fail(path, "cannot create an event", errno);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

DeviceHost::~DeviceHost() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(impl_->stop.get(), &one, sizeof one);
  impl_->acceptor.join();
  std::list<Impl::Served> connections;
  {
    std::scoped_lock lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  for (auto& served : connections) shutdown(served.connection->fd(), SHUT_RDWR);
  for (auto& served : connections) served.thread.join();
  unlink(impl_->path.c_str());
}

}  // namespace hw::driver
