#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace hw::frames {

// One station: a row of the host table, and the payload of every posted frame event.
struct tentry {
  std::string IP{};
  std::string MAC{};
  std::string Vendor{};
  std::string LastSeen{};
  std::string HostName{};

  bool operator==(const tentry&) const = default;
};

// The message numbers of the four frame events posted to the event window.
inline constexpr std::uint32_t WM_ARP_EVENT = 0x466;
inline constexpr std::uint32_t WM_HSRP_EVENT = 0x467;
inline constexpr std::uint32_t WM_STP_EVENT = 0x468;
inline constexpr std::uint32_t WM_CDP_EVENT = 0x469;

// A frame event as the reader found it: numbers, turned into its tentry's texts only where it
// is handled, so the reader neither formats nor allocates per frame.
struct FrameEvent {
  std::uint32_t message = 0;
  std::array<std::uint8_t, 6> mac{};  // the station, bridge or neighbour, in wire order
  std::array<std::uint8_t, 4> ip{};   // ARP and HSRP, in wire order
  std::uint16_t port = 0;             // STP
  std::chrono::system_clock::time_point seen{};
};

// The record the event stands for, with the texts Do_AddARP, Do_AddHSRP, Do_AddSTP and
// Do_AddCDP give it.
tentry to_tentry(const FrameEvent& event);

// Where the frame rules post their events. Any thread may post; the receiver owns the record
// from then on, and a refused post (false) has already released it. A failing post throws.
class EventPoster {
 public:
  virtual ~EventPoster() = default;
  virtual bool post(std::uint32_t message, std::unique_ptr<tentry> record) = 0;
  // A frame event, posted as its tentry unless the receiver takes the numbers.
  virtual bool post_event(const FrameEvent& event) {
    return post(event.message, std::make_unique<tentry>(to_tentry(event)));
  }
};

}  // namespace hw::frames
