#include "capture/device_file.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "driver/protocol.h"

namespace hw::capture {

std::unique_ptr<DeviceFile> DeviceFile::CreateFile(const std::string& path, int& error,
                                                   std::chrono::milliseconds time_limit) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = ENAMETOOLONG;
    return nullptr;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  // Bounds every send, and the connect too: a helper that stopped accepting fills its backlog,
  // and a connect to it would wait.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time_limit);
  const timeval send_limit{
      .tv_sec = seconds.count(),
      .tv_usec =
          std::chrono::duration_cast<std::chrono::microseconds>(time_limit - seconds).count()};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno == EAGAIN ? ETIMEDOUT : errno;
    close(fd);
    return nullptr;
  }
  try {
    return std::make_unique<DeviceFile>(Passkey(), fd, time_limit);
  } catch (const std::system_error& e) {
    // No completion thread: the constructor closed the socket.
    error = e.code().value();
    return nullptr;
  }
}

DeviceFile::DeviceFile(Passkey, int fd, std::chrono::milliseconds time_limit)
    : fd_(fd), time_limit_(time_limit) {
  try {
    completions_ = std::jthread([this] { receive_replies(); });
  } catch (...) {
    close(fd_);
    throw;
  }
}

DeviceFile::~DeviceFile() {
  Close();
  completions_.join();
  close(fd_);
}

void DeviceFile::Close() { disconnect(ECONNABORTED); }

void DeviceFile::disconnect(int cause) {
  int none = 0;
  end_cause_.compare_exchange_strong(none, cause);
  // Wakes the completion thread, which then fails whatever still waits.
  shutdown(fd_, SHUT_RDWR);
}

DeviceResult DeviceFile::DeviceIoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                                         std::span<std::uint8_t> output) {
  Pending request{.output = output, .done = false, .result = {}};
  submit(request, static_cast<std::uint32_t>(driver::RequestKind::kDeviceControl), code, input,
         static_cast<std::uint32_t>(output.size()));
  std::unique_lock lock(mutex_);
  wait_limited(lock, [&] { return request.done; });
  return request.result;
}

void DeviceFile::ReadFile(std::span<std::uint8_t> buffer) {
  {
    std::scoped_lock lock(mutex_);
    assert(!read_outstanding_);
    read_ = Pending{.output = buffer, .done = false, .result = {}};
    read_outstanding_ = true;
  }
  submit(read_, static_cast<std::uint32_t>(driver::RequestKind::kRead), 0, {},
         static_cast<std::uint32_t>(buffer.size()));
}

std::optional<DeviceResult> DeviceFile::WaitRead(std::chrono::milliseconds time_out,
                                                 const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  assert(read_outstanding_);
  if (!changed_.wait_for(lock, stop, time_out, [&] { return read_.done; })) return std::nullopt;
  read_outstanding_ = false;
  return read_.result;
}

void DeviceFile::CancelIo() {
  Pending cancel;
  submit(cancel, static_cast<std::uint32_t>(driver::RequestKind::kCancel), 0, {}, 0);
  std::unique_lock lock(mutex_);
  // The device answers the cancelled read before the cancel itself; both must be done before
  // the read's buffer and this request's record go.
  wait_limited(lock, [&] { return cancel.done && (!read_outstanding_ || read_.done); });
  read_outstanding_ = false;
}

void DeviceFile::submit(Pending& pending, std::uint32_t kind, std::uint32_t code,
                        std::span<const std::uint8_t> input, std::uint32_t output_length) {
  std::uint64_t id = 0;
  {
    std::scoped_lock lock(mutex_);
    if (ended_) {
      pending.done = true;
      pending.result.error = end_error_;
      return;
    }
    id = next_id_++;
    pending_[id] = &pending;
  }
  if (const int error = send_request(kind, code, input, output_length, id); error != 0) {
    // Part of a request may have gone out, so nothing after it could be framed: the
    // connection ends, and the completion thread fails this request with the rest. A send
    // that timed out found the helper no longer reading.
    if (error == EAGAIN || error == EWOULDBLOCK) {
      disconnect(ETIMEDOUT);
    } else {
      shutdown(fd_, SHUT_RDWR);
    }
  }
}

int DeviceFile::send_request(std::uint32_t kind, std::uint32_t code,
                             std::span<const std::uint8_t> input, std::uint32_t output_length,
                             std::uint64_t id) {
  const auto header =
      driver::encode_request({.kind = kind,
                              .code = code,
                              .input_length = static_cast<std::uint32_t>(input.size()),
                              .output_length = output_length,
                              .id = id});
  std::scoped_lock lock(send_mutex_);
  for (std::span<const std::uint8_t> part : {std::span<const std::uint8_t>(header), input}) {
    while (!part.empty()) {
      const ssize_t sent = send(fd_, part.data(), part.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      part = part.subspan(static_cast<std::size_t>(sent));
    }
  }
  return 0;
}

int DeviceFile::receive(std::span<std::uint8_t> into) {
  while (!into.empty()) {
    const ssize_t got = recv(fd_, into.data(), into.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // This side's reason, when it ended the connection, is the one to report.
      if (const int cause = end_cause_.load()) return cause;
      return got == 0 ? ECONNRESET : errno;
    }
    into = into.subspan(static_cast<std::size_t>(got));
  }
  return 0;
}

void DeviceFile::receive_replies() {
  std::array<std::uint8_t, driver::kReplyHeaderBytes> header_bytes{};
  std::vector<std::uint8_t> discard;
  for (;;) {
    if (const int error = receive(header_bytes)) return end(error);
    const auto header = driver::decode_reply(header_bytes);
    if (!header) return end(EPROTO);
    std::span<std::uint8_t> output;
    {
      std::scoped_lock lock(mutex_);
      if (const auto found = pending_.find(header->id); found != pending_.end()) {
        output = found->second->output;
      }
    }
    // The caller waits until its request is done, so its buffer is written without the lock.
    const std::size_t kept = std::min<std::size_t>(header->length, output.size());
    if (const int error = receive(output.first(kept))) return end(error);
    // More than the caller's buffer holds, or a reply to no request: read and dropped, so
    // that the next reply is framed.
    if (header->length > kept) {
      discard.resize(header->length - kept);
      if (const int error = receive(discard)) return end(error);
    }
    {
      std::scoped_lock lock(mutex_);
      if (const auto found = pending_.find(header->id); found != pending_.end()) {
        found->second->result = {.status = header->status, .error = 0, .bytes = kept};
        found->second->done = true;
        pending_.erase(found);
      }
    }
    changed_.notify_all();
  }
}

void DeviceFile::end(int error) {
  {
    std::scoped_lock lock(mutex_);
    ended_ = true;
    end_error_ = error;
    for (auto& [id, pending] : pending_) {
      pending->result = {.status = 0, .error = error, .bytes = 0};
      pending->done = true;
    }
    pending_.clear();
  }
  changed_.notify_all();
}

}  // namespace hw::capture
