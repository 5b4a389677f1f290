#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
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
// "thread-id:date time:text" ended by CR LF. Lines are whole and in call order in the file,
// whichever threads write them; the time is taken in that order too.
//
// The file stays open (appending). Two kinds of call write to it:
//  - WriteLog and WriteLogOrDrop are synchronous: the line, and every line pending before it,
//    is in the file when the call returns. For the start-up lines and the stop lines.
//  - WriteLogSoon only queues the line; the log's writer thread writes what is pending in one
//    call kFlushDelay after the first pending line, or as soon as kFlushBytes are pending. For
//    the lines a storm of sightings produces. Flush() and every synchronous call write
//    the pending lines at once; the last copy's destructor does so too.
// A write that fails loses the lines it held and the next write opens the file afresh. No
// line is left half written: what a full disk took of a failed write is cut off again. Lost
// lines are counted, and the first write that works again ends with one more line,
// "N log lines lost: " + the system's reason for the last failure ("No space left on device").
//
// A file moved or deleted (log rotation) is noticed at the next write, which starts a new
// file at the path; Reopen() starts one at once.
//
// Copies share one file, one queue and one writer thread ("jthread"), which lives until the
// last copy goes; a copy may outlive the object it was made from. Any thread.
class ActivityLog {
 public:
  static constexpr std::chrono::milliseconds kFlushDelay{5};
  static constexpr std::size_t kFlushBytes = 16 * 1024;
  // Past this, a writer of queued lines writes them itself rather than let the queue grow
  // while the disk is slow.
  static constexpr std::size_t kMaxPendingBytes = 1024 * 1024;

  explicit ActivityLog(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // Appends one line with the calling thread's kernel id and the current local time, writing
  // it and the pending lines before returning. Throws IoError when the file cannot be opened
  // or written; those lines are then lost.
  void WriteLog(std::string_view text) const;

  // WriteLog for a caller that is itself reporting a failure: a failing write is dropped.
  void WriteLogOrDrop(std::string_view text) const noexcept;

  // Queues one line (stamped now) for the writer thread; see above. A failing write loses it
  // without telling anyone.
  void WriteLogSoon(std::string_view text) const noexcept;

  // Writes the queued lines now; returns when they are in the file or lost.
  void Flush() const noexcept;

  // Writes the queued lines and then last_line, the run's last: every line after it, from
  // whatever thread, is dropped until Open(), so that work a stop left behind cannot write
  // past the end of the run. A failing write loses the lines.
  void Close(std::string_view last_line) const noexcept;
  // Takes lines again after Close; a new log takes them from the start.
  void Open() const noexcept;

  // Writes the queued lines to the current file, closes it and opens the path anew (creating
  // it), for an administrator who moved the file away. A failing open is retried by the next
  // write.
  void Reopen() const noexcept;

 private:
  class Writer;

  std::filesystem::path file_;
  std::shared_ptr<Writer> writer_;
};

}  // namespace hw::alerts
