#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "capture/device_file.h"
#include "capture/driver_installer.h"
#include "driver/protocol.h"

namespace hw::capture {

// One network adapter as the packet driver binds it; its device name is "\Device\" + Name.
struct TAdapter {
  // Name and description lose their leading and trailing blanks and control characters.
  TAdapter(std::string_view description, std::string_view name, std::uint32_t index);

  std::string Name;
  std::string Description;
  std::uint32_t Index = 0;
};

// Called once per frame read: the frame's first byte, its length (the low 16 bits of the
// record's length) and an extra argument, always 0. The bytes are the read buffer's own, valid
// only during the call. Runs on the reader thread; must not throw.
using TOnFrame =
    std::function<void(const std::uint8_t* frame, std::uint16_t length, std::uint32_t extra)>;

// Receives the sniffer's status lines ("OpenDriver:-1", "start reading..."). Any thread.
using TOnStatus = std::function<void(std::string_view text)>;

// Hands each record of a read's n bytes to on_frame, in order. A record is its length
// (unsigned 32-bit little-endian) and that many bytes; one that runs past n is not delivered
// and ends the walk, as does a tail too short for a length.
void walk_records(const std::uint8_t* buffer, std::size_t n, const TOnFrame& on_frame);

// The driver's counts for the bound adapter since the bind.
struct DriverStatistics {
  std::uint64_t received = 0;  // frames the adapter indicated
  std::uint64_t dropped = 0;   // frames lost because no read took them in time, or malformed
};

// How a read loop ended.
enum class ReadEnd {
  kNotReady,  // the device was not open or no packet filter was set: nothing was read
  kStopped,   // KeepReading was cleared or a stop was requested
  kLost,      // the connection to the helper failed or ended: the helper is gone
  kHung,      // a request went unanswered past the time limit: the helper is hung
};

// How often the read loop asks the helper for its counts while it reads. A read legitimately
// pends while the link is idle, so a hung helper shows only through a request that goes
// unanswered (kRequestTimeLimit); this one is cheap and also keeps the last known counts
// fresh for when the helper is lost.
inline constexpr std::chrono::seconds kHelperCheckInterval{2};

// The packet driver's client for one capture: installs and starts the driver's helper, opens
// its device, binds one adapter with a packet filter, and reads its frames.
//
// The owner creates it, opens the adapter and runs ReadPackets on a reader thread of its own.
// While ReadPackets runs, other threads may call UnBindAdapter, CloseAdapter, Statistics,
// CloseDriver and End, and clear KeepReading; OpenDriver, BindAdapter, SetPacketFilter and
// OpenAdapter are for before the reading starts. Destroying it ends it; the reader must have
// returned by then.
class TNdis5pktSniffer {
 public:
  // Installs and starts the helper through installer (what it throws passes to the caller),
  // then OpenDriver. on_frame and on_status may be empty. request_time_limit bounds each
  // request to the helper (tests shorten it).
  TNdis5pktSniffer(const DriverInstaller& installer, TOnFrame on_frame, TOnStatus on_status,
                   std::chrono::milliseconds request_time_limit = kRequestTimeLimit);
  TNdis5pktSniffer(const TNdis5pktSniffer&) = delete;
  TNdis5pktSniffer& operator=(const TNdis5pktSniffer&) = delete;
  ~TNdis5pktSniffer();

  // Connects to the helper's device. Called once, by the constructor.
  bool OpenDriver();
  // Binds the adapter of that device name ("\Device\eth0").
  bool BindAdapter(const std::string& device_name);
  // Sets the bound adapter's packet filter (NDIS_PACKET_TYPE_* bits).
  bool SetPacketFilter(std::uint32_t filter);
  // Called on the reader thread when a read has come back, before its frames are handed on:
  // what is the same for all of them (their time) is worked out once. Set it before reading.
  void set_OnRead(std::function<void()> on_read) { OnRead = std::move(on_read); }
  // Sets the bound adapter's receive program, run after the packet filter's type check; on failure
  // LastError says why (the binding keeps the program it had).
  bool SetReceiveProgram(std::span<const driver::BpfInstruction> program);
  // BindAdapter, then, 100 ms later, SetPacketFilter. Blocks.
  bool OpenAdapter(const std::string& device_name, std::uint32_t filter);
  // Unbinds the adapter; on failure LastError says why.
  bool UnBindAdapter(const std::string& device_name);
  bool CloseAdapter(const std::string& device_name);
  // Ends the connection to the device.
  void CloseDriver();
  // Closes the device and removes the helper (stopped, its entry and image deleted; killed at
  // once when it is Hung). Once; later calls do nothing.
  void End();

  // The read loop, on the caller's thread: one read of up to 65 536 bytes outstanding at a
  // time, its records handed to OnFrame straight from the read buffer. Waits at most 1000 ms
  // at a time, and leaves after a wait when KeepReading is 0 or stop was requested (a stop
  // ends the wait at once). A read the device fails delivers nothing, and the next one starts
  // after a pause of one wait. Every kHelperCheckInterval it asks for Statistics, which ends
  // the loop with kHung when the helper does not answer. Returns at once with kNotReady unless
  // the device is open and a filter is set; no read is outstanding once it returns.
  ReadEnd ReadPackets(std::stop_token stop);

  // The driver's counts for the bound adapter; none when unbound or unanswered. Blocks at most
  // the request time limit.
  std::optional<DriverStatistics> Statistics();
  // The counts Statistics last got from this helper; none before the first answer.
  std::optional<DriverStatistics> LastStatistics() const;
  // A request went unanswered past the time limit: the connection is ended.
  bool Hung() const;

  bool DriverOpen() const { return driver_open_.load(); }
  bool Bound() const { return bound_.load(); }
  bool FilterSet() const { return filter_set_.load(); }
  // The code of the last failure: the device's status (an NTSTATUS) when it answered, or the
  // errno when the connection failed or ended (ECONNRESET once the helper has gone).
  std::uint32_t LastError() const { return last_error_.load(); }

  // 1 while ReadPackets runs; clearing it ends the loop after its current wait.
  std::atomic<int> KeepReading = 0;

 private:
  void status(std::string_view text) const;
  void status(std::string_view name, bool result) const;
  bool control(std::uint32_t code, const std::string& device_name);

  const TOnFrame OnFrame;
  std::function<void()> OnRead;
  const TOnStatus OnStatus;
  const std::chrono::milliseconds request_time_limit_;
  std::unique_ptr<DriverInstallation> Controller;
  // Set by OpenDriver, destroyed with the sniffer; CloseDriver only ends its connection, so
  // that a thread still using it gets a failure, not a dangling handle.
  std::unique_ptr<DeviceFile> DeviceHandle;

  std::atomic<bool> driver_open_ = false;
  std::atomic<bool> bound_ = false;
  std::atomic<bool> filter_set_ = false;
  std::atomic<std::uint32_t> last_error_ = 0;
  std::atomic<bool> ended_ = false;

  // Guards last_statistics_, written by whichever thread asked last.
  mutable std::mutex statistics_mutex_;
  std::optional<DriverStatistics> last_statistics_;
};

}  // namespace hw::capture
