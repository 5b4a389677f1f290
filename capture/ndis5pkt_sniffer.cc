/*
 * Drives the packet driver's helper through one DeviceFile, gating each step on flags that the
 * previous step sets. The constructor runs the installer and opens the device socket. BindAdapter
 * sets bound_ and SetPacketFilter sets filter_set_ (OpenAdapter does both, with a pause between),
 * and ReadPackets refuses to start without both. ReadPackets keeps one read outstanding, hands
 * each record of a completed read to OnFrame, and probes the helper with Statistics now and then.
 * A failure in any call records its errno or device status in last_error_, and End closes the
 * connection and then removes the installation, or kills it if a request timed out.
 */
#include "capture/ndis5pkt_sniffer.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "capture/device_file.h"
#include "driver/protocol.h"

namespace hw::capture {
namespace {

using namespace std::chrono_literals;

// One read's buffer: the driver fills it with as many whole records as fit.
constexpr std::size_t kReadBufferBytes = 65536;
// The longest a reader waits for a read before it looks at KeepReading again; also its pause
// after a read the device failed, so that a lasting failure (an adapter unbound under it)
// cannot spin.
constexpr std::chrono::milliseconds kReadWait = 1000ms;
// The pause between binding an adapter and setting its filter, which gives the adapter time
// to settle after the bind's queries.
constexpr std::chrono::milliseconds kBindSettle = 100ms;

// Each record in a read's buffer starts with a 32-bit length, followed by that many frame bytes.
constexpr std::size_t kRecordHeaderBytes = 4;

std::string_view trimmed(std::string_view text) {
  // Control characters and the space count as blank; the cast keeps bytes above 127 from comparing
  // as negative and being trimmed.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// An adapter name as the control codes carry it: single-byte characters and one zero byte.
std::vector<std::uint8_t> name_input(const std::string& device_name) {
  std::vector<std::uint8_t> input(device_name.begin(), device_name.end());
  input.push_back(0);
  return input;
}

// Waits until stop is requested or the time passes.
void pause(const std::stop_token& stop, std::chrono::milliseconds time) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate never holds and nothing notifies this local variable, so the wait ends only on a
  // stop request or when the time passes.
  static_cast<void>(woken.wait_for(lock, stop, time, [] { return false; }));
}

}  // namespace

TAdapter::TAdapter(std::string_view description, std::string_view name, std::uint32_t index)
    : Name(trimmed(name)), Description(trimmed(description)), Index(index) {}

// A record whose length runs past n, or a header cut short, ends the walk; the rest of the buffer
// is dropped. For example, with n = 10 and a first length of 3, the frame is bytes 4..6 and offset
// becomes 7, which leaves fewer than 4 bytes, so the walk stops.
void walk_records(const std::uint8_t* buffer, std::size_t n, const TOnFrame& on_frame) {
  std::size_t offset = 0;
  while (n - offset >= kRecordHeaderBytes) {
    const std::uint32_t length = driver::wire::get32(buffer + offset);
    // Compared against what is left, so that a huge length cannot wrap the sum.
    if (length > n - offset - kRecordHeaderBytes) return;
    on_frame(buffer + offset + kRecordHeaderBytes, static_cast<std::uint16_t>(length & 0xFFFF), 0);
    offset += kRecordHeaderBytes + length;
  }
}

// Installer failures propagate out as exceptions, but a failed open does not throw: it leaves
// driver_open_ false and the errno in last_error_.
TNdis5pktSniffer::TNdis5pktSniffer(const DriverInstaller& installer, TOnFrame on_frame,
                                   TOnStatus on_status,
                                   std::chrono::milliseconds request_time_limit)
    : OnFrame(std::move(on_frame)),
      OnStatus(std::move(on_status)),
      request_time_limit_(request_time_limit),
      Controller(installer()) {
  OpenDriver();
}

TNdis5pktSniffer::~TNdis5pktSniffer() { End(); }

void TNdis5pktSniffer::status(std::string_view text) const {
  if (OnStatus) OnStatus(text);
}

void TNdis5pktSniffer::status(std::string_view name, bool result) const {
  // A step's report is its name followed by "-1" on success or "0" on failure, for example
  // "BindAdapter:-1".
  if (OnStatus) OnStatus(std::string(name) + (result ? "-1" : "0"));
}

bool TNdis5pktSniffer::OpenDriver() {
  int error = 0;
  // Without an installation, error stays 0, so last_error_ becomes 0 even though nothing was
  // opened.
  if (Controller)
    DeviceHandle = DeviceFile::CreateFile(Controller->DevicePath(), error, request_time_limit_);
  driver_open_ = DeviceHandle != nullptr;
  if (!DeviceHandle) last_error_ = static_cast<std::uint32_t>(error);
  status("OpenDriver:", DeviceHandle != nullptr);
  return DeviceHandle != nullptr;
}

// Sends the zero-terminated name with no output buffer; a failure's errno or NTSTATUS goes to
// last_error_ through code().
bool TNdis5pktSniffer::control(std::uint32_t code, const std::string& device_name) {
  const auto input = name_input(device_name);
  const DeviceResult result = DeviceHandle->DeviceIoControl(code, input, {});
  if (!result.succeeded()) last_error_ = result.code();
  return result.succeeded();
}

bool TNdis5pktSniffer::BindAdapter(const std::string& device_name) {
  // The flag is cleared first, so a refused or failed bind leaves SetPacketFilter and ReadPackets
  // refusing.
  bound_ = false;
  if (!driver_open_) return false;
  bound_ = control(driver::IOCTL_NDIS5PKT_BIND, device_name);
  status("BindAdapter:", bound_);
  return bound_;
}

bool TNdis5pktSniffer::SetPacketFilter(std::uint32_t filter) {
  filter_set_ = false;
  if (!bound_) return false;
  // The object's identifier, then its value.
  std::array<std::uint8_t, 8> input{};
  driver::wire::put32(&input[0], driver::OID_GEN_CURRENT_PACKET_FILTER);
  driver::wire::put32(&input[4], filter);
  const DeviceResult result =
      DeviceHandle->DeviceIoControl(driver::IOCTL_NDIS5PKT_SET_OID, input, {});
  if (!result.succeeded()) last_error_ = result.code();
  filter_set_ = result.succeeded();
  status("SetPacketFilter:", filter_set_);
  return filter_set_;
}

bool TNdis5pktSniffer::SetReceiveProgram(std::span<const driver::BpfInstruction> program) {
  if (!bound_) return false;
  const DeviceResult result = DeviceHandle->DeviceIoControl(driver::IOCTL_NDIS5PKT_SET_PROGRAM,
                                                            driver::encode_program(program), {});
  if (!result.succeeded()) last_error_ = result.code();
  return result.succeeded();
}

bool TNdis5pktSniffer::OpenAdapter(const std::string& device_name, std::uint32_t filter) {
  if (!BindAdapter(device_name)) return false;
  std::this_thread::sleep_for(kBindSettle);
  return SetPacketFilter(filter);
}

bool TNdis5pktSniffer::UnBindAdapter(const std::string& device_name) {
  if (!driver_open_) return false;
  const bool unbound = control(driver::IOCTL_NDIS5PKT_UNBIND, device_name);
  // If the unbind fails, the adapter is still taken as bound.
  bound_ = !unbound;
  status("UnBindAdapter:", unbound);
  return unbound;
}

bool TNdis5pktSniffer::CloseAdapter(const std::string& device_name) {
  return UnBindAdapter(device_name);
}

void TNdis5pktSniffer::CloseDriver() {
  if (DeviceHandle) DeviceHandle->Close();
  driver_open_ = false;
  bound_ = false;
  filter_set_ = false;
  status("CloseDriver:");
}

void TNdis5pktSniffer::End() {
  if (ended_.exchange(true)) return;
  // A helper that let a request time out is killed rather than asked to stop, since it would not
  // act on SIGTERM.
  const bool hung = Hung();
  CloseDriver();
  if (!Controller) return;
  if (hung) {
    Controller->Kill();
  } else {
    Controller->Remove();
  }
}

bool TNdis5pktSniffer::Hung() const { return DeviceHandle && DeviceHandle->timed_out(); }

// Reports kStopped when KeepReading or stop ended the loop, kHung when the connection ended by
// time-out, and kLost when it ended otherwise.
ReadEnd TNdis5pktSniffer::ReadPackets(std::stop_token stop) {
  if (!driver_open_ || !filter_set_) return ReadEnd::kNotReady;
  status("start reading...");
  KeepReading = 1;
  std::vector<std::uint8_t> buffer(kReadBufferBytes);
  ReadEnd end = ReadEnd::kStopped;
  bool outstanding = false;
  auto next_check = std::chrono::steady_clock::now() + kHelperCheckInterval;
  for (;;) {
    if (!outstanding) {
      // These are checked only while no read is outstanding, so a read that has completed is
      // always handled before the loop exits here.
      if (KeepReading == 0 || stop.stop_requested()) break;
      DeviceHandle->ReadFile(buffer);
      outstanding = true;
    }
    const std::optional<DeviceResult> result = DeviceHandle->WaitRead(kReadWait, stop);
    if (const auto now = std::chrono::steady_clock::now();
        now >= next_check && KeepReading != 0 && !stop.stop_requested()) {
      next_check = now + kHelperCheckInterval;
      // Unanswered, it ends the connection, and the outstanding read fails with it.
      static_cast<void>(Statistics());
    }
    if (!result) {
      if (KeepReading == 0 || stop.stop_requested()) break;
      continue;
    }
    outstanding = false;
    if (result->succeeded()) {
      if (OnRead) OnRead();
      if (OnFrame) walk_records(buffer.data(), result->bytes, OnFrame);
    } else if (result->error != 0) {
      last_error_ = result->code();
      driver_open_ = false;
      bound_ = false;
      filter_set_ = false;
      end = result->error == ETIMEDOUT ? ReadEnd::kHung : ReadEnd::kLost;
      break;
    } else {
      // The device answered with a failure status while the connection lives; the pause keeps a
      // lasting failure from turning into a busy loop, and the next pass starts a new read.
      pause(stop, kReadWait);
    }
  }
  // The buffer goes with this frame: the device must be done with it first.
  if (outstanding) DeviceHandle->CancelIo();
  KeepReading = 0;
  status("done reading...");
  return end;
}

// Needs the full 16 bytes; a short or failed answer returns none, leaves last_statistics_ as it
// was, and does not touch last_error_.
std::optional<DriverStatistics> TNdis5pktSniffer::Statistics() {
  if (!driver_open_) return std::nullopt;
  // Two counters, unsigned 64-bit little-endian: frames indicated, frames dropped.
  std::array<std::uint8_t, 16> output{};
  const DeviceResult result =
      DeviceHandle->DeviceIoControl(driver::IOCTL_NDIS5PKT_GET_STATISTICS, {}, output);
  if (!result.succeeded() || result.bytes < output.size()) return std::nullopt;
  const DriverStatistics counts{.received = driver::wire::get64(&output[0]),
                                .dropped = driver::wire::get64(&output[8])};
  // The reader's periodic probe writes these counters while other threads may read them through
  // LastStatistics.
  std::scoped_lock lock(statistics_mutex_);
  last_statistics_ = counts;
  return counts;
}

std::optional<DriverStatistics> TNdis5pktSniffer::LastStatistics() const {
  std::scoped_lock lock(statistics_mutex_);
  return last_statistics_;
}

}  // namespace hw::capture
