#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace hw::fakes {

// Lowers the largest file size this process may write, so that a write fails part way even
// for root, as on a disk that fills up; the signal that would otherwise end the process is
// ignored meanwhile. Not for tests whose other threads write files.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = signal(SIGXFSZ, SIG_IGN);
    const rlimit lowered{bytes, saved_.rlim_max};
    active_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, saved_handler_);
  }
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  sighandler_t saved_handler_;
  bool active_ = false;
};

}  // namespace hw::fakes
