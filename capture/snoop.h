#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/pcap_library.h"

namespace hw::platform {
class MainLoop;
}

namespace hw::capture {

// The start of an Ethernet frame as captured.
struct ETHERNET_HDR {
  std::uint8_t dst[6];
  std::uint8_t src[6];
  std::uint8_t type[2];  // network order
};
static_assert(sizeof(ETHERNET_HDR) == 14);

// Called once per captured frame. frame points at the first captured byte and header->caplen
// bytes are readable from it (fewer than a whole ETHERNET_HDR when the snapshot is that short).
// Both pointers are valid only during the call: frame is pcap's own buffer. Must not throw.
using TOnCaptureEvent = std::function<void(const PCAP_PKTHDR* header, const ETHERNET_HDR* frame)>;

// Receives a line for the activity log. Called on the reader thread. Must not throw.
using TSnoopLogLine = std::function<void(std::string_view line)>;

// The pcap capture component: lists pcap's devices at creation, opens the chosen one with a
// filter and reads it on its own reader thread (TSnoopThread), handing each frame to
// DoCapture. With ThreadSafe the reader posts DoCapture to the main loop and waits until it has
// run (a frame the full queue refuses is lost); otherwise DoCapture runs on the reader thread.
// A handler that throws loses its frame, and the failure goes to OnLog as
// "capture handler exception: " + the reason. When a read fails (the device went away: a re-plugged
// adapter, a reloaded driver), the reader writes one line to OnLog, tries every few seconds to open
// the device of the same name again with the same settings, and writes one line once it captures
// again; the component stays Active meanwhile.
//
// The owner (one thread at a time) sets the properties, opens and closes. Active and LastError
// may be read from any thread, since the reader changes them when it ends. Derived classes must
// call Close() in their destructor, before their own members go.
class TCustomSnoop {
 public:
  TCustomSnoop(const TCustomSnoop&) = delete;
  TCustomSnoop& operator=(const TCustomSnoop&) = delete;
  virtual ~TCustomSnoop();

  // Opens AdapterName with Filter and starts the reader. The outcome is in Active and
  // LastError; a successful Open leaves LastError as it was. Not from inside DoCapture.
  void Open();
  // Stops the reader and waits until it has ended: a read blocked on an idle link is woken, a
  // busy one ends within one ReadTimeOut. Called from inside DoCapture it only tells the reader
  // to stop and returns at once. Does not need the main loop to run.
  void Close();

  bool Active() const { return active_.load(); }
  std::string LastError() const;

  // The open capture's counts since Open, summed over the times the reader opened the device
  // again. None when closed, or when the library lacks pcap_stats or it fails. Blocks until the
  // reader has read them; a reader blocked on an idle link is woken for it. Not from inside
  // DoCapture, nor with ThreadSafe from the main loop's thread, which the reader may be waiting
  // for.
  std::optional<PcapStatistics> Statistics();

  // Where the reader writes its lines. Set it while closed: the reader calls it without a lock.
  void set_OnLog(TSnoopLogLine on_log) { on_log_ = std::move(on_log); }

  int AdapterIndex() const { return adapter_index_; }
  const std::string& AdapterName() const { return adapter_name_; }
  const std::string& AdapterDescription() const { return adapter_description_; }
  // Choose the device by position in AdapterNames, by name or by description; each also sets
  // the other two from the lists. No match: index -1 and no name.
  void set_AdapterIndex(int index);
  void set_AdapterName(const std::string& name);
  void set_AdapterDescription(const std::string& description);

  // pcap's device names and descriptions ("" where none) at creation, in pcap's order.
  const std::vector<std::string>& AdapterNames() const { return adapter_names_; }
  const std::vector<std::string>& AdapterDescriptions() const { return adapter_descriptions_; }
  // pcap_lib_version's text.
  const std::string& PcapVersion() const { return pcap_version_; }
  // The device the last Open opened.
  const std::string& OpenedSource() const { return opened_source_; }

  // These take effect at the next Open.
  bool ThreadSafe() const { return thread_safe_; }
  void set_ThreadSafe(bool thread_safe) { thread_safe_ = thread_safe; }
  const std::string& Filter() const { return filter_; }
  void set_Filter(std::string filter) { filter_ = std::move(filter); }
  int SnapLen() const { return snap_len_; }
  void set_SnapLen(int snap_len) { snap_len_ = snap_len; }
  // Bit 0: promiscuous.
  int Flags() const { return flags_; }
  void set_Flags(int flags) { flags_ = flags; }
  std::chrono::milliseconds ReadTimeOut() const { return read_time_out_; }
  void set_ReadTimeOut(std::chrono::milliseconds time_out) { read_time_out_ = time_out; }

 protected:
  // Binds the library named by the first loadable name and lists the devices. The main loop
  // must outlive the component. Throws PcapLoadError when the library does not load or lacks an
  // entry point the capture needs.
  TCustomSnoop(platform::MainLoop& main_loop, std::span<const std::string_view> library_names);
  // The same, but the device lists are the given ones instead of pcap's.
  TCustomSnoop(platform::MainLoop& main_loop, std::vector<std::string> adapter_names,
               std::vector<std::string> adapter_descriptions);

  // Hands the current packet on. Runs on the reader thread, or with ThreadSafe on the main loop
  // while the reader waits.
  virtual void DoCapture() {}
  const PCAP_PKTHDR* CurrentHeader() const { return &current_header_; }
  const std::uint8_t* CurrentData() const { return current_data_; }

 private:
  class TSnoopThread;

  void set_last_error(std::string text);
  void fill_adapter_lists();
  // Runs DoCapture for the reader, swallowing what a handler throws.
  void deliver();
  // Hands a line to OnLog for the reader, swallowing what the sink throws.
  void write_log(std::string_view line) const;

  platform::MainLoop& main_loop_;
  const PcapLibrary& library_;

  int adapter_index_ = -1;
  std::string adapter_name_;
  std::string adapter_description_;
  std::vector<std::string> adapter_names_;
  std::vector<std::string> adapter_descriptions_;
  bool thread_safe_ = true;
  std::string filter_;
  int snap_len_ = 1600;
  int flags_ = 1;
  std::chrono::milliseconds read_time_out_{100};
  std::string pcap_version_;
  std::string opened_source_;
  TSnoopLogLine on_log_;

  std::atomic<bool> active_ = false;
  // Guards last_error_.
  mutable std::mutex error_mutex_;
  std::string last_error_;

  // Written by the reader before each DoCapture; read by DoCapture while the reader waits.
  PCAP_PKTHDR current_header_{};
  const std::uint8_t* current_data_ = nullptr;
  // The thread running DoCapture right now, so that Close from inside it does not wait on itself.
  std::atomic<std::thread::id> delivering_on_{};

  std::unique_ptr<TSnoopThread> reader_;
};

// The capture component with an event: OnCapture gets every captured frame.
class TSnoop : public TCustomSnoop {
 public:
  // See TCustomSnoop. library_names is for tests; the default is the system libpcap.
  explicit TSnoop(platform::MainLoop& main_loop,
                  std::span<const std::string_view> library_names = kPcapLibraryNames);
  // For tests: the device lists as given instead of pcap's; the system libpcap is still bound.
  TSnoop(platform::MainLoop& main_loop, std::vector<std::string> adapter_names,
         std::vector<std::string> adapter_descriptions);
  ~TSnoop() override;

  const TOnCaptureEvent& OnCapture() const { return on_capture_; }
  // Set it while closed: the reader calls it without a lock.
  void set_OnCapture(TOnCaptureEvent on_capture) { on_capture_ = std::move(on_capture); }

 protected:
  void DoCapture() override;

 private:
  TOnCaptureEvent on_capture_;
};

}  // namespace hw::capture
