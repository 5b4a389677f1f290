#include "alerts/activity_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include "platform/system_info.h"
#include "platform/time_text.h"

namespace hw::alerts {
namespace {

// One lock for every writer in the process, whichever ActivityLog object it uses.
std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

IoError::IoError(int error_code)
    : std::runtime_error("I/O error " + std::to_string(error_code)), code_(error_code) {}

ActivityLog::ActivityLog(std::filesystem::path file) : file_(std::move(file)) {}

void ActivityLog::WriteLog(std::string_view text) const {
  // The time is taken under the lock, so the lines of the file are in time order.
  std::scoped_lock lock(log_mutex());
  std::string line = std::to_string(platform::current_thread_id());
  line += ':';
  line += platform::time_text(std::chrono::system_clock::now());
  line += ':';
  line += text;
  line += "\r\n";

  const int fd = open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw IoError(errno);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      close(fd);
      throw IoError(error);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (close(fd) != 0) throw IoError(errno);
}

void ActivityLog::WriteLogOrDrop(std::string_view text) const noexcept {
  try {
    WriteLog(text);
  } catch (...) {
    // The report of a failure has nowhere else to go.
  }
}

}  // namespace hw::alerts
