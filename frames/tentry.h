#pragma once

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

// Where the frame rules post their events. Any thread may post; the receiver owns the record
// from then on, and a refused post (false) has already released it.
class EventPoster {
 public:
  virtual ~EventPoster() = default;
  virtual bool post(std::uint32_t message, std::unique_ptr<tentry> record) = 0;
};

}  // namespace hw::frames
