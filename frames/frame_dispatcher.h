#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "frames/repeat_filter.h"
#include "frames/tentry.h"

namespace hw::platform {
class Clock;
}

namespace hw::frames {

// What the dispatcher counts a frame as: ARP and RARP by EtherType (sighting or not), HSRP, STP
// and CDP as their rules match, and anything else.
enum class FrameKind { kArp, kRarp, kHsrp, kStp, kCdp, kOther };
inline constexpr std::size_t kFrameKinds = 6;
// "arp", "rarp", "hsrp", "stp", "cdp", "other".
std::string_view frame_kind_name(FrameKind kind);

// The entry of every captured frame: applies the STP, HSRP, ARP and CDP rules and posts what
// they found, as frame events (tentry records once handled), to the event window, in the order
// ARP, HSRP, STP, CDP. Writes only the two malformed-ARP warnings and posting failures to the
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

  EventPoster& window_;
  const platform::Clock& clock_;
  LogLine log_;
  mutable RepeatFilter repeats_;
  // One relaxed increment per frame: capture threads never wait on each other for it.
  mutable std::array<std::atomic<std::uint64_t>, kFrameKinds> frames_{};
};

}  // namespace hw::frames
