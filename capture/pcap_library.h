#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "driver/protocol.h"

namespace hw::capture {

// The file names the system libpcap is loaded by, tried in this order.
inline constexpr std::array<std::string_view, 3> kPcapLibraryNames = {"libpcap.so.0.8",
                                                                      "libpcap.so.1", "libpcap.so"};

// The system libpcap could not be loaded, or lacks an entry point the capture needs. what() is
// the text the component reports.
class PcapLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The header pcap gives with each packet: capture time, bytes captured, bytes on the wire.
struct PCAP_PKTHDR {
  std::int64_t ts_sec;
  std::int64_t ts_usec;
  std::uint32_t caplen;
  std::uint32_t len;
};

// The capture buffer asked for when the library lets us size it (pcap_create and its setters).
// Linux hands libpcap's buffer to the reader in blocks of 256 KiB, each one when it is full or one
// read time-out after its first frame, so at low rates a block holds about one time-out of
// traffic. With a read time-out of 100 ms the 2 MiB default (8 blocks) holds under a second;
// 16 MiB are 64 blocks: some 6 s of traffic at up to 18 000 min-size frames a second (1 800 of
// them, of 144 bytes each with their headers, fill a block), and 116 000 such frames at any
// higher rate, so a reader stopped for 5 s (a debugger, a paused machine) loses nothing of an
// ordinary network's traffic. The reader waits on nothing (a full event queue refuses, it does
// not block), so only a descheduled reader needs the room; the ring is mapped and resident from
// open to close, which makes it most of the service's memory.
inline constexpr int kCaptureBufferBytes = 16 * 1024 * 1024;

// pcap_stats' counts for one capture: frames that passed the filter (on Linux, the dropped ones
// included), frames lost because the buffer was full, and frames the interface dropped.
struct PcapStatistics {
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
  std::uint64_t dropped_by_interface = 0;
};

// One capture device as pcap lists it.
struct PcapDevice {
  std::string name;
  std::string description;  // "" when pcap gives none
  // The netmask handed to the filter compiler: the first IPv4 netmask among the device's
  // addresses, in host byte order, or 0xFFFFFFFF (unknown) when it has none.
  std::uint32_t netmask = 0xFFFFFFFF;
};

// pcap's device list, in pcap's order; on failure no devices and pcap's error text.
struct PcapDeviceList {
  std::optional<std::vector<PcapDevice>> devices;
  std::string error;
};

class PcapLibrary;

// One open live capture. Move-only; close() or destruction closes the pcap handle once. A
// handle is used by one thread at a time, except break_loop(), which any thread may call while
// the handle is open.
class PcapHandle {
 public:
  PcapHandle() = default;
  PcapHandle(PcapHandle&& other) noexcept;
  PcapHandle& operator=(PcapHandle&& other) noexcept;
  ~PcapHandle();

  bool is_open() const { return pcap_ != nullptr; }

  // Compiles the filter, optimised, with the netmask and installs it. On failure returns false;
  // error() then holds pcap's text.
  [[nodiscard]] bool set_filter(const std::string& filter, std::uint32_t netmask);

  // pcap_next_ex: blocks until a packet, the read time-out or break_loop(). Returns 1 with
  // header and data set (data is pcap's buffer, valid until the next call or close()), 0 when
  // the time-out passed with no packet, -1 on an error (error() tells it), -2 after
  // break_loop(). Linux starts the read time-out only once a packet has come, so an idle link
  // blocks until break_loop().
  int next(PCAP_PKTHDR& header, const std::uint8_t*& data);

  // Makes a blocked or the next next() return -2. Does nothing when the library lacks
  // pcap_breakloop.
  void break_loop();

  // pcap's text for the last failure on this handle.
  std::string error() const;

  // pcap_stats: the counts since the handle opened. None when the library lacks pcap_stats or
  // the call fails (error() then tells why).
  std::optional<PcapStatistics> statistics();

  void close();

 private:
  friend class PcapLibrary;
  PcapHandle(const PcapLibrary& library, void* pcap) : library_(&library), pcap_(pcap) {}

  const PcapLibrary* library_ = nullptr;
  void* pcap_ = nullptr;  // pcap_t, opaque outside the .cc
};

// The system libpcap, loaded with dlopen, and its entry points, looked up by name; those it
// lacks stay empty. Loaded once per process and never unloaded, so handles stay valid until exit.
// Any thread.
class PcapLibrary {
 public:
  // The library loaded from the first of the names that loads; later calls with the same names
  // return the same object. Throws PcapLoadError "loadlibrary('<first name>') failed" when none
  // loads; a failed load is tried again on the next call.
  static const PcapLibrary& bind(std::span<const std::string_view> names = kPcapLibraryNames);

  PcapLibrary(const PcapLibrary&) = delete;
  PcapLibrary& operator=(const PcapLibrary&) = delete;

  // The name that loaded.
  const std::string& file_name() const { return file_name_; }

  // The first entry point the capture needs that the library lacks ("pcap_next_ex"), or none.
  // pcap_open and pcap_open_live count as one: either will do.
  std::optional<std::string_view> missing_entry() const;

  // pcap_lib_version's text. Requires the entry point.
  std::string lib_version() const;

  // pcap_findalldevs, copied and freed at once. Requires the entry points.
  PcapDeviceList find_all_devices() const;

  // Opens the device for a live capture, promiscuous when bit 0 of flags is set. Where the
  // library has pcap_create and its setters, with a buffer of kCaptureBufferBytes; else as
  // before, with pcap's default buffer: pcap_open with the flags where the library has it, else
  // pcap_open_live. On failure returns a closed handle and sets error to the text
  // pcap_open_live would give.
  PcapHandle open(const std::string& source, int snap_len, int flags,
                  std::chrono::milliseconds read_time_out, std::string& error) const;

  // The filter compiled, optimised, for Ethernet frames of at most snap_len bytes, with no
  // capture open (pcap_open_dead): the program capture through the packet driver hands its
  // helper. On failure none, and error holds pcap's text.
  std::optional<std::vector<driver::BpfInstruction>> compile(const std::string& filter,
                                                             int snap_len,
                                                             std::string& error) const;

 private:
  friend class PcapHandle;

  PcapLibrary(std::string file_name, void* handle);

  std::string file_name_;
  void* handle_;  // from dlopen, never closed
  // Entry points as untyped addresses, in lookup order; the .cc gives them their types.
  std::vector<void*> entries_;
};

}  // namespace hw::capture
