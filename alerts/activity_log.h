#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace hw::alerts {

// The line of 51 asterisks that opens each configuration read and closes each run.
inline constexpr std::string_view kBanner = "***************************************************";

// A failed write of the activity log; what() is "I/O error " followed by the errno value.
class IoError : public std::runtime_error {
 public:
  explicit IoError(int error_code);
  int code() const { return code_; }

 private:
  int code_;
};

// The activity log, log.txt in the program directory: one line per call,
// "thread-id:date time:text" ended by CR LF. The file is opened, appended to and closed on
// every call, under one lock for the whole process, so a line is in the file as soon as the
// call returns and lines never interleave. Any thread.
class ActivityLog {
 public:
  explicit ActivityLog(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // Appends one line with the calling thread's kernel id and the current local time. Throws
  // IoError when the file cannot be opened, written or closed; the line is then lost and the
  // next call tries afresh.
  void WriteLog(std::string_view text) const;

  // WriteLog for a caller that is itself reporting a failure: a failing write is dropped.
  void WriteLogOrDrop(std::string_view text) const noexcept;

 private:
  std::filesystem::path file_;
};

}  // namespace hw::alerts
