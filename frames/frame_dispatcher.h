#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frames/repeat_filter.h"
#include "frames/tentry.h"

namespace hw::platform {
class Clock;
}

namespace hw::frames {

struct DhcpNotice;
struct EtherPayload;
struct NdpNotice;

// What the dispatcher counts a frame as: ARP and RARP by EtherType (sighting or not; inside one
// 802.1Q tag when tags are read), HSRP, STP and CDP as their rules match, DHCP and NDP when
// read (their learning on and their rule matched), and anything else.
enum class FrameKind { kArp, kRarp, kHsrp, kStp, kCdp, kDhcp, kNdp, kOther };
inline constexpr std::size_t kFrameKinds = 8;
// "arp", "rarp", "hsrp", "stp", "cdp", "dhcp", "ndp", "other".
std::string_view frame_kind_name(FrameKind kind);

// What the dispatcher learns beyond ARP, HSRP, STP and CDP: DHCP client names and classes,
// IPv6 neighbours, and ARP, DHCP and NDP inside one 802.1Q tag. All off by default.
struct Learning {
  bool dhcp = false;
  bool ipv6 = false;
  bool vlan = false;

  bool operator==(const Learning&) const = default;
};

// The entry of every captured frame: applies the STP, HSRP, ARP and CDP rules, and the DHCP and
// NDP rules as learning asks, and posts what they found to the event window: a DHCP or NDP
// record as soon as it is read, then frame events (tentry records once handled) in the order
// ARP, HSRP, STP, CDP (of these, only CDP, which goes by the destination address alone, can
// come with DHCP or NDP). Writes only the two malformed-ARP warnings and posting failures to the
// log; a warning that repeats within a second is held back and counted (RepeatFilter), so one
// station cannot flood the log.
// Any number of capture threads may call it at once. The window and clock must outlive it.
class FrameDispatcher {
 public:
  // Writes one activity-log line; must not throw (a failing write is dropped).
  using LogLine = std::function<void(std::string_view)>;

  FrameDispatcher(EventPoster& window, const platform::Clock& clock, LogLine log);

  // frame may be null; length counts the bytes readable from it. A frame that matches no rule
  // costs a few comparisons and allocates nothing. seen is when the frame was read (the
  // capture reads the clock once for a batch of frames); without it, the clock is read for
  // each event.
  void DispatchFrame(const std::uint8_t* frame, std::uint16_t length,
                     std::optional<std::chrono::system_clock::time_point> seen = {}) const;

  // The posting operations: each posts nothing unless its key texts are non-empty, and logs
  // its name + " exception:" + the reason if building or posting the record fails.
  void Do_AddARP(std::string ip, std::string mac, std::string seen) const;
  void Do_AddHSRP(std::string ip, std::string mac, std::string seen, std::string state) const;
  void Do_AddSTP(std::string port, std::string bridge, std::string seen) const;
  void Do_AddCDP(std::string mac, std::string seen) const;

  // What DispatchFrame reads from now on; frames being read meanwhile may follow either the
  // old or the new switches. Any thread.
  void set_learning(Learning learning);
  Learning learning() const;

  // Writes the counts of warnings still held back; for the stop, once capture has ended.
  void FlushRepeatedLines() const;

  // The frames DispatchFrame was given since construction (a null or empty one is not
  // counted), by kind. Any thread.
  std::uint64_t frames(FrameKind kind) const;

 private:
  // The event of a rule's find, seen then (now without it); ip may be null.
  FrameEvent event(std::uint32_t message, const std::uint8_t* mac, const std::uint8_t* ip,
                   std::optional<std::chrono::system_clock::time_point> seen) const;
  void warn(std::string_view line) const;
  // Posts the event; logs poster + " exception:" + the reason when posting fails.
  void post_event(std::string_view poster, const FrameEvent& event) const;
  // Posts the record; a refused post has released it and loses the event.
  void post(std::string_view poster, std::uint32_t message, tentry&& record) const;
  // Applies the DHCP and NDP rules that learning (Learning's bits) asks for and posts what
  // they found; gives the kind the frame was read as (kOther when neither matched).
  FrameKind read_learned(std::span<const std::uint8_t> frame, const EtherPayload& payload,
                         unsigned learning,
                         std::optional<std::chrono::system_clock::time_point> seen) const;
  // Build and post the record of a DHCP or NDP notice; log as post does, also when building
  // the record fails.
  void post_dhcp(const DhcpNotice& notice, std::uint16_t vlan,
                 std::optional<std::chrono::system_clock::time_point> seen) const;
  void post_ndp(const NdpNotice& notice, std::uint16_t vlan,
                std::optional<std::chrono::system_clock::time_point> seen) const;

  EventPoster& window_;
  const platform::Clock& clock_;
  LogLine log_;
  mutable RepeatFilter repeats_;
  // The Learning switches as bits: read once per frame, set by the service's thread.
  std::atomic<unsigned> learning_{0};
  // One relaxed increment per frame: capture threads never wait on each other for it.
  mutable std::array<std::atomic<std::uint64_t>, kFrameKinds> frames_{};
};

}  // namespace hw::frames
