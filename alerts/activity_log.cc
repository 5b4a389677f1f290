#include "alerts/activity_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "platform/system_info.h"
#include "platform/time_text.h"
#include "platform/unique_fd.h"

namespace hw::alerts {
namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

// Follows the number of lines lost; the system's reason for the last failure ends the line.
constexpr std::string_view kLinesLost = " log lines lost: ";

// gettid is a system call; a thread's id never changes.
std::uint64_t thread_id() {
  thread_local const std::uint64_t id = platform::current_thread_id();
  return id;
}

}  // namespace

// Owns the open file, the queue of pending lines and the thread that writes them.
class ActivityLog::Writer {
 public:
  explicit Writer(std::filesystem::path file)
      : file_(std::move(file)), thread_([this](std::stop_token stop) { run(stop); }) {}

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  ~Writer() {
    thread_.request_stop();
    thread_.join();
    // Whatever was queued last reaches the file before the log goes.
    try {
      static_cast<void>(flush(nullptr));
    } catch (...) {
      // Only memory can run out here; those lines are lost.
    }
  }

  // Queues a line; returns the bytes then pending.
  std::size_t queue(std::string_view text) {
    bool wake = false;
    std::size_t pending_bytes = 0;
    {
      std::scoped_lock lock(buffer_mutex_);
      if (closed_) return 0;
      const std::size_t before = pending_.size();
      if (before == 0) first_pending_at_ = steady_clock::now();
      append_line(pending_, text);
      ++pending_lines_;
      pending_bytes = pending_.size();
      // The writer thread waits for a first line, then for a full buffer or the delay.
      wake = before == 0 || (before < kFlushBytes && pending_bytes >= kFlushBytes);
    }
    if (wake) wake_.notify_one();
    return pending_bytes;
  }

  // Writes the pending lines, then `line` when given, in one go. Returns 0 or the errno of the
  // failure that lost them.
  int flush(const std::string_view* line) {
    std::scoped_lock file_lock(file_mutex_);
    // With nothing to write, a count of lost lines would go out alone, ahead of the line whose
    // write works again; it waits for that line. (The writer thread wakes on its delay after
    // another thread may already have written what woke it.)
    if (line == nullptr) {
      std::scoped_lock lock(buffer_mutex_);
      if (pending_.empty()) return 0;
    }
    take_pending(line);
    return write_batch();
  }

  // Writes the pending lines and then `line`, after which lines are dropped until take_lines().
  int close(std::string_view line) {
    std::scoped_lock file_lock(file_mutex_);
    // After the count of lines lost, if any: the last line stays last.
    take_pending(nullptr);
    {
      std::scoped_lock lock(buffer_mutex_);
      if (closed_) return 0;
      append_line(batch_, line);
      ++batch_lines_;
      closed_ = true;
    }
    return write_batch();
  }

  void take_lines() {
    std::scoped_lock lock(buffer_mutex_);
    closed_ = false;
  }

  void reopen() {
    std::scoped_lock file_lock(file_mutex_);
    take_pending(nullptr);
    // The lines queued before belong to the old file. A failure has nowhere to be reported;
    // they are lost and counted as with any failing write.
    static_cast<void>(write_batch(/*follow_path=*/false));
    fd_ = platform::UniqueFd(-1);
    static_cast<void>(open_file());
  }

 private:
  // Caller holds buffer_mutex_. The time is taken here so that the file is in time order.
  void append_line(std::string& to, std::string_view text) {
    char id[24];
    const auto id_end = std::to_chars(id, id + sizeof id, thread_id()).ptr;
    to.append(id, id_end);
    to += ':';
    to += stamp(system_clock::now());
    to += ':';
    to += text;
    to += "\r\n";
  }

  // time_text, formatted once per second: the time-zone conversion and two strftime calls
  // would otherwise cost more than the rest of the line. A time on the whole second is
  // formatted afresh, since midnight exactly is written as the date alone.
  // Caller holds buffer_mutex_.
  const std::string& stamp(system_clock::time_point now) {
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    if (std::chrono::floor<std::chrono::milliseconds>(now) == second) {
      exact_stamp_ = platform::time_text(now);
      return exact_stamp_;
    }
    if (second != stamp_second_ || stamp_.empty()) {
      stamp_ = platform::time_text(now);
      stamp_second_ = second;
    }
    return stamp_;
  }

  // Caller holds file_mutex_: the pending lines become batch_, in the order queued. While
  // lines are lost, the batch ends with the line that counts them: written at the first write
  // that works again, and made afresh for each try until then.
  void take_pending(const std::string_view* line) {
    std::scoped_lock lock(buffer_mutex_);
    if (line != nullptr && !closed_) {
      append_line(pending_, *line);
      ++pending_lines_;
    }
    batch_.swap(pending_);
    batch_lines_ = pending_lines_;
    pending_lines_ = 0;
    if (lost_lines_ > 0 && !closed_) {
      append_line(batch_, std::to_string(lost_lines_) + std::string(kLinesLost) +
                              std::generic_category().message(lost_error_));
    }
  }

  // Caller holds file_mutex_. Writes batch_ and empties it; a failure adds its lines to the
  // lost ones. Returns 0 or errno.
  int write_batch(bool follow_path = true) {
    const int error = write_out(batch_, follow_path);
    if (error != 0) {
      lost_lines_ += batch_lines_;
      lost_error_ = error;
    } else {
      lost_lines_ = 0;
    }
    batch_.clear();
    batch_lines_ = 0;
    return error;
  }

  // Caller holds file_mutex_. With follow_path, a file no longer at the path is left for a
  // new one there first.
  int write_out(std::string_view data, bool follow_path = true) {
    if (data.empty()) return 0;
    if (follow_path && fd_.get() >= 0) check_rotation();
    if (fd_.get() < 0) {
      if (const int error = open_file()) return error;
    }
    off_t written = 0;
    while (!data.empty()) {
      const ssize_t n = write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : EIO;
        // A full disk takes what fits and refuses the rest: cut the file back to where this
        // batch began, so no line stays half written. If that fails too, the file keeps the
        // piece.
        if (written > 0) {
          const off_t end = lseek(fd_.get(), 0, SEEK_END);
          if (end >= written && ftruncate(fd_.get(), end - written) != 0) {
            // The piece stays; the error already being reported is the one that matters.
          }
        }
        // The next write starts from a fresh open, as if the file had never been open.
        fd_ = platform::UniqueFd(-1);
        return error;
      }
      written += n;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }

  // Caller holds file_mutex_. Closes the file when the path no longer leads to it. One stat
  // per write: a storm's lines share a write, and a line alone costs less than the open and
  // close it used to.
  void check_rotation() {
    struct stat at_path {};
    if (stat(file_.c_str(), &at_path) != 0 || at_path.st_dev != device_ ||
        at_path.st_ino != inode_) {
      fd_ = platform::UniqueFd(-1);
    }
  }

  // Caller holds file_mutex_. Returns 0 or errno.
  int open_file() {
    platform::UniqueFd fd(open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) return errno;
    struct stat opened {};
    if (fstat(fd.get(), &opened) != 0) return errno;
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
    fd_ = std::move(fd);
    return 0;
  }

  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(buffer_mutex_);
        if (!wake_.wait(lock, stop, [this] { return !pending_.empty(); })) return;
        wake_.wait_until(lock, stop, first_pending_at_ + kFlushDelay,
                         [this] { return pending_.size() >= kFlushBytes; });
      }
      // A failure loses these lines; the next flush opens the file afresh.
      static_cast<void>(flush(nullptr));
    }
  }

  const std::filesystem::path file_;

  // Held by whoever writes the file, for the whole write, so batches reach the file in the
  // order they were taken; buffer_mutex_ is taken inside it only to take the pending lines,
  // never the other way round, so queueing a line never waits for the disk.
  // Guards fd_, device_, inode_, batch_, batch_lines_, lost_lines_ and lost_error_.
  std::mutex file_mutex_;
  platform::UniqueFd fd_{-1};
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string batch_;
  std::size_t batch_lines_ = 0;
  // Lines whose writes failed since the last write that worked, and the last failure's errno.
  std::size_t lost_lines_ = 0;
  int lost_error_ = 0;

  // Guards pending_, pending_lines_, first_pending_at_, closed_ and the stamp cache.
  std::mutex buffer_mutex_;
  bool closed_ = false;
  std::condition_variable_any wake_;
  std::string pending_;
  std::size_t pending_lines_ = 0;
  steady_clock::time_point first_pending_at_;
  system_clock::time_point stamp_second_;
  std::string stamp_;
  std::string exact_stamp_;

  // Last: it starts with everything above in place.
  std::jthread thread_;
};

IoError::IoError(int error_code)
    : std::runtime_error("I/O error " + std::to_string(error_code)), code_(error_code) {}

ActivityLog::ActivityLog(std::filesystem::path file)
    : file_(std::move(file)), writer_(std::make_shared<Writer>(file_)) {}

void ActivityLog::WriteLog(std::string_view text) const {
  if (const int error = writer_->flush(&text)) throw IoError(error);
}

void ActivityLog::WriteLogOrDrop(std::string_view text) const noexcept {
  try {
    WriteLog(text);
  } catch (...) {
    // The report of a failure has nowhere else to go.
  }
}

void ActivityLog::WriteLogSoon(std::string_view text) const noexcept {
  try {
    if (writer_->queue(text) >= kMaxPendingBytes) Flush();
  } catch (...) {
    // Only memory can run out here; the line is lost like one that fails to be written.
  }
}

void ActivityLog::Flush() const noexcept {
  try {
    // A failure loses the lines; the callers of queued lines accepted that.
    static_cast<void>(writer_->flush(nullptr));
  } catch (...) {
    // Only memory can run out here.
  }
}

void ActivityLog::Close(std::string_view last_line) const noexcept {
  try {
    static_cast<void>(writer_->close(last_line));
  } catch (...) {
    // Only memory can run out here; the stop goes on.
  }
}

void ActivityLog::Open() const noexcept { writer_->take_lines(); }

void ActivityLog::Reopen() const noexcept {
  try {
    writer_->reopen();
  } catch (...) {
    // Only memory can run out here; the next write opens the file.
  }
}

}  // namespace hw::alerts
