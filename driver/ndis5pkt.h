#pragma once

// The packet driver proper: its bindings to adapters, the control codes, and the frame path
// from the adapter to readers and from writers to the adapter. The device host (one handle per
// connection) calls it; it calls the adapter layer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "driver/adapter.h"
#include "driver/protocol.h"

namespace hw::driver {

// How a request ends: its status and the bytes it returns (a read's records, a query's
// answer, the statistics). Called exactly once per request, on the caller's thread when the
// request finishes at once, later on another thread when it pended (a read waiting for a
// frame, a send). Must not call back into the driver for the same handle.
using Completion = std::function<void(NTSTATUS status, std::span<const std::uint8_t> output)>;

// Where the driver's debug output goes ("drop packet.\n").
using DebugOutput = std::function<void(std::string_view text)>;

struct DriverOptions {
  // The longest wait-for-bindings waits for the binds-complete event.
  std::chrono::milliseconds wait_for_bindings{5000};
  // A shutdown waits for sends and object requests in progress, polling this often, this many
  // times, before it closes the adapter anyway.
  std::chrono::milliseconds shutdown_poll{1000};
  int shutdown_polls = 60;
  // The frames one binding holds for its reader, by count and by their bytes; a frame past
  // either bound is dropped and counted. The defaults hold a reader stalled for 5 s while
  // 50 000 small frames a second arrive (some 60 MiB of the helper's heap).
  std::uint32_t max_queued_frames = 262'144;
  std::size_t max_queued_bytes = 64 * 1024 * 1024;
};

// One open handle of the device (a file object): unattached, or attached to one binding.
class FileObject;

class Driver {
 public:
  // Driver entry: ready for handles; no adapter is bound until a handle asks.
  Driver(AdapterLayer& ndis, DebugOutput debug, DriverOptions options = {});
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  // Unload: every binding is shut down (pending reads cancelled, adapters closed).
  ~Driver();

  // Handle operations, each from the handle's own thread; different handles on different
  // threads at once.
  std::shared_ptr<FileObject> Create();
  void DeviceControl(FileObject& file, std::uint32_t code, std::span<const std::uint8_t> input,
                     std::uint32_t output_length, Completion done);
  void Read(FileObject& file, std::uint32_t length, Completion done);
  // The frame is sent as given; the driver keeps it until the send completes.
  void Write(FileObject& file, std::vector<std::uint8_t> frame, Completion done);
  // Cancels the handle's pending reads: each completes with STATUS_CANCELLED.
  void CancelIo(FileObject& file);
  // The last user handle went: detach, reset the packet filter, cancel the reads, unbind.
  void Cleanup(FileObject& file);
  // Drops the handle's reference to its binding.
  void Close(FileObject& file);

  // The adapter layer reports that every adapter present at start has been offered.
  void BindsComplete();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hw::driver
