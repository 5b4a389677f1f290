#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hw::frames {

// An IPv6 address a station was seen using, and when it was last seen with it (the text form
// of LastSeen).
struct Ipv6Seen {
  std::array<std::uint8_t, 16> address{};
  std::string LastSeen{};

  bool operator==(const Ipv6Seen&) const = default;
};

// What a station says about itself beyond ARP: its DHCP name and vendor class, its IPv6
// addresses and VLAN. Empty for a station learned from ARP alone, which is all a table holds
// unless options/dhcp, options/ipv6 or options/vlan asks for more.
struct StationFacts {
  // A station keeps this many IPv6 addresses: privacy addresses come and go daily.
  static constexpr std::size_t kMaxIpv6 = 8;

  std::string DhcpName{};
  std::string VendorClass{};
  std::vector<Ipv6Seen> IPv6{};  // the most recently seen first
  std::uint16_t Vlan = 0;        // 802.1Q VLAN ID; 0 when none was seen
  bool Router = false;           // sent a router advertisement, or advertised itself a router

  bool empty() const {
    return DhcpName.empty() && VendorClass.empty() && IPv6.empty() && Vlan == 0 && !Router;
  }
  bool operator==(const StationFacts&) const = default;
};

// One station: a row of the host table, and the payload of every posted frame event.
struct tentry {
  std::string IP{};
  std::string MAC{};
  std::string Vendor{};
  std::string LastSeen{};
  std::string HostName{};
  StationFacts Facts{};

  bool operator==(const tentry&) const = default;
};

// The message numbers of the four frame events posted to the event window.
inline constexpr std::uint32_t WM_ARP_EVENT = 0x466;
inline constexpr std::uint32_t WM_HSRP_EVENT = 0x467;
inline constexpr std::uint32_t WM_STP_EVENT = 0x468;
inline constexpr std::uint32_t WM_CDP_EVENT = 0x469;
// What a station's DHCP request and its IPv6 neighbour discovery say of it: posted as records,
// whose Facts carry what was found.
inline constexpr std::uint32_t WM_DHCP_EVENT = 0x46A;
inline constexpr std::uint32_t WM_NDP_EVENT = 0x46B;

// A frame event as the reader found it: numbers, turned into its tentry's texts only where it
// is handled, so the reader neither formats nor allocates per frame.
struct FrameEvent {
  std::uint32_t message = 0;
  std::array<std::uint8_t, 6> mac{};  // the station, bridge or neighbour, in wire order
  std::array<std::uint8_t, 4> ip{};   // ARP and HSRP, in wire order
  std::uint16_t port = 0;             // STP
  std::uint16_t vlan = 0;             // ARP read inside an 802.1Q tag: its VLAN ID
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
