#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

namespace hw::capture {

// The longest a request waits for the helper's answer (or for its send to go out). The helper
// answers a control request or a cancel within milliseconds; one that has not answered after
// this long is taken as hung: the connection is ended, every waiting request fails with
// ETIMEDOUT, and its owner replaces the helper. Reads are not limited: a read pends while the
// link is idle.
inline constexpr std::chrono::seconds kRequestTimeLimit{5};

// How one request on the packet driver's device ended.
struct DeviceResult {
  // The device's answer, an NTSTATUS; not meaningful when error is set.
  std::uint32_t status = 0;
  // The errno of a request that got no answer because the connection failed or ended:
  // ECONNRESET when the helper ended it, ECONNABORTED when this side closed it, EPROTO when a
  // reply broke the framing, ETIMEDOUT when a request went unanswered past the time limit.
  // 0 when the device answered.
  int error = 0;
  // The output bytes the answer carried, never more than the caller's buffer.
  std::size_t bytes = 0;

  // Answered with a success or an informational status (the top bit clear).
  bool succeeded() const { return error == 0 && (status >> 31) == 0; }
  // What to report for a failure: the errno, else the device's status.
  std::uint32_t code() const { return error != 0 ? static_cast<std::uint32_t>(error) : status; }
};

// One open handle of the packet driver's device: a connection to its Unix-domain socket (see
// driver/protocol.h), with the calls a client of a device makes. Control requests block their
// caller until answered; one read at a time may be outstanding, and completes into the
// caller's buffer. Every reply is received by the handle's completion thread, which this object
// owns and which hands each reply to its request by id. A control request or cancel unanswered
// within the handle's time limit ends the connection (see kRequestTimeLimit), so no call
// blocks longer than that. Any thread may call any method, and a
// control request may run while a read is outstanding; ReadFile, WaitRead and CancelIo are
// for one thread (the reader) at a time.
class DeviceFile {
 private:
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Connects to the device at path; none, with the errno in error, when it cannot. time_limit
  // bounds each request (tests shorten it).
  static std::unique_ptr<DeviceFile> CreateFile(
      const std::string& path, int& error,
      std::chrono::milliseconds time_limit = kRequestTimeLimit);

  DeviceFile(Passkey, int fd, std::chrono::milliseconds time_limit);
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;
  // Ends the connection and waits for the completion thread: a read's buffer is not written
  // once this returns.
  ~DeviceFile();

  // A device control request. Blocks until the device answers or the connection ends, at most
  // the time limit (then it fails with ETIMEDOUT, and so does everything waiting); the
  // answer's bytes go to output.
  DeviceResult DeviceIoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                               std::span<std::uint8_t> output);

  // Starts a read of up to buffer.size() bytes of records. The buffer belongs to the device
  // until WaitRead has returned its result or CancelIo has returned; none may be outstanding.
  void ReadFile(std::span<std::uint8_t> buffer);
  // Waits for the outstanding read: its result, or none when the time-out passed or a stop
  // was requested first (the read stays outstanding then).
  std::optional<DeviceResult> WaitRead(std::chrono::milliseconds time_out,
                                       const std::stop_token& stop);
  // Cancels the outstanding read, if any, and returns once it has completed, its result
  // dropped. A helper that does not answer within the time limit loses the connection instead
  // (ETIMEDOUT).
  void CancelIo();

  // Ends the connection: requests waiting and those made later fail with ECONNABORTED. The
  // object stays usable until destroyed.
  void Close();

  // Whether a request went unanswered past the time limit: the helper is hung, and asking it
  // to stop politely would wait in vain.
  bool timed_out() const { return end_cause_.load() == ETIMEDOUT; }

 private:
  struct Pending {
    std::span<std::uint8_t> output;
    bool done = false;
    DeviceResult result;
  };

  // Registers the request and sends it; when it cannot be sent the connection ends, which
  // completes it.
  void submit(Pending& pending, std::uint32_t kind, std::uint32_t code,
              std::span<const std::uint8_t> input, std::uint32_t output_length);
  // The errno of a failed send, else 0.
  int send_request(std::uint32_t kind, std::uint32_t code, std::span<const std::uint8_t> input,
                   std::uint32_t output_length, std::uint64_t id);
  // The errno of a failed or ended receive, else 0.
  int receive(std::span<std::uint8_t> into);
  void receive_replies();
  // Fails every request waiting; the completion thread's last act.
  void end(int error);
  // Ends the connection from this side; cause is what waiting requests fail with (the first
  // cause given wins).
  void disconnect(int cause);
  // Waits until done() holds; past the time limit the connection is aborted with ETIMEDOUT
  // first, which completes every request. mutex_ held.
  template <typename Done>
  void wait_limited(std::unique_lock<std::mutex>& lock, Done done) {
    if (changed_.wait_for(lock, time_limit_, done)) return;
    disconnect(ETIMEDOUT);
    changed_.wait(lock, done);
  }

  const int fd_;
  const std::chrono::milliseconds time_limit_;
  // Why this side ended the connection (ECONNABORTED for Close, ETIMEDOUT); 0 while it has not.
  std::atomic<int> end_cause_ = 0;

  // Guards writes to fd_, so that each request goes out whole.
  std::mutex send_mutex_;

  // Guards everything down to changed_, which signals that a request completed.
  std::mutex mutex_;
  std::map<std::uint64_t, Pending*> pending_;
  std::uint64_t next_id_ = 1;
  bool ended_ = false;
  int end_error_ = 0;
  Pending read_;
  bool read_outstanding_ = false;
  std::condition_variable_any changed_;

  std::jthread completions_;  // last, so that it starts once the members above exist
};

}  // namespace hw::capture
