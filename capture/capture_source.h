#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hw::capture {

// One captured frame: its bytes, never more than were captured (a frame cut by the snapshot
// length is that much shorter), and when it was received: the kernel's time stamp, or the
// time its read came back, read once for all the frames of the read; none when the capture
// cannot tell. Valid only during the call; called on a capture's reader thread. Must not
// throw.
using FrameSeen = std::optional<std::chrono::system_clock::time_point>;
using FrameHandler = std::function<void(std::span<const std::uint8_t> frame, FrameSeen seen)>;

// Writes one activity-log line; must not throw.
using LogLine = std::function<void(std::string_view line)>;

// What a capture counted since it was opened.
struct CaptureCounts {
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;               // lost because the capture buffer was full
  std::uint64_t dropped_by_interface = 0;  // lost before capture saw them
};

// How to open a capture.
struct CaptureOptions {
  std::string filter;
  int snap_len = 1600;
  bool promiscuous = true;
  std::chrono::milliseconds read_time_out{100};
  FrameHandler on_frame;
  // Where the reader writes what happens to the capture (the adapter going away and coming
  // back, a handler that failed).
  LogLine log;
};

// One open capture on one adapter: its reader thread hands each frame to on_frame until the
// capture is closed. The owner (one thread at a time) closes it; any thread may read the name
// and the counts, also while it closes.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  virtual const std::string& AdapterName() const = 0;
  // The counts so far; none when the capture cannot tell or is closed. Blocks until the reader
  // or the helper answers, for a bounded time.
  virtual std::optional<CaptureCounts> Counts() = 0;
  // Stops the reader and waits for it: once this returns, on_frame is never called again.
  virtual void Close() = 0;
};

// One adapter a capture mode can watch: its name, and what the adapter list shows of it.
struct CaptureAdapter {
  std::string name;
  std::string description;
};

// A capture mode: the adapters it can watch, and opening a capture on one of them. Start-up
// gets one per mode from a factory function, so a new mode plugs in without changing it.
class CaptureSourceFactory {
 public:
  virtual ~CaptureSourceFactory() = default;

  // The adapters, in the order their numbers (capture/index) count. Throws when the capture
  // facility itself is missing (the capture library cannot be loaded).
  virtual std::vector<CaptureAdapter> Adapters() = 0;

  // A capture on the adapter named, or, when it cannot be opened, none and the reason as the
  // service logs it.
  struct Opened {
    std::unique_ptr<CaptureSource> source;
    std::string error;
  };
  virtual Opened Open(const std::string& adapter_name, CaptureOptions options) = 0;
};

}  // namespace hw::capture
