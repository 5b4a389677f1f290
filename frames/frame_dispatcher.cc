/*
 * Runs every frame rule over one captured frame, counts the frame under a single kind and hands
 * what the rules found to the window. ARP, HSRP, STP and CDP finds travel as fixed-size
 * FrameEvents of raw bytes, which to_tentry turns into text records where they are handled. DHCP
 * and NDP finds are built into text records at once by read_learned and the post_ helpers. ARP
 * hardware warnings go through repeats_, whose held lines are written when they expire at the
 * start of a frame or by FlushRepeatedLines. Learning flags live in one atomic bit set, read once
 * per frame, so a change applies from the next frame on.
 */
#include "frames/frame_dispatcher.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <span>

#include "frames/arp_rule.h"
#include "frames/cdp_rule.h"
#include "frames/dhcp_rule.h"
#include "frames/ether_payload.h"
#include "frames/hsrp_rule.h"
#include "frames/ndp_rule.h"
#include "frames/stp_rule.h"
#include "frames/text_forms.h"
#include "platform/clock.h"
#include "platform/time_text.h"

namespace hw::frames {
namespace {

// The MAC text is appended to these prefixes, so repeats_ sees one whole line per source and kind
// of fault.
constexpr std::string_view kBadHardwareType = "bad hardware_type from ";
constexpr std::string_view kBadHardwareSize = "bad hardware_size from ";

// Bits of learning_: set_learning packs a Learning into them and learning() unpacks it; dhcp with
// vlan gives 1 | 4 = 5.
constexpr unsigned kLearnDhcp = 1;
constexpr unsigned kLearnIpv6 = 2;
constexpr unsigned kLearnVlan = 4;

}  // namespace

std::string_view frame_kind_name(FrameKind kind) {
  switch (kind) {
    case FrameKind::kArp:
      return "arp";
    case FrameKind::kRarp:
      return "rarp";
    case FrameKind::kHsrp:
      return "hsrp";
    case FrameKind::kStp:
      return "stp";
    case FrameKind::kCdp:
      return "cdp";
    case FrameKind::kDhcp:
      return "dhcp";
    case FrameKind::kNdp:
      return "ndp";
    case FrameKind::kOther:
      return "other";
  }
  // Reached only for a value cast to FrameKind outside the named kinds.
  return "other";
}

FrameDispatcher::FrameDispatcher(EventPoster& window, const platform::Clock& clock, LogLine log)
    : window_(window), clock_(clock), log_(std::move(log)) {}

void FrameDispatcher::DispatchFrame(
    const std::uint8_t* frame, std::uint16_t length,
    std::optional<std::chrono::system_clock::time_point> seen) const {
  // A null or empty frame counts nowhere and posts nothing.
  if (frame == nullptr || length == 0) return;
  // Expired repeat lines are written before this frame's own warnings; tracking() lets the common
  // case skip both the clock read and the expiry pass.
  if (repeats_.tracking()) {
    for (const std::string& line : repeats_.expire(clock_.now())) log_(line);
  }
  const std::span<const std::uint8_t> bytes(frame, length);
  // Loaded once so every rule for this frame sees the same setting even if set_learning runs
  // meanwhile.
  const unsigned learning = learning_.load(std::memory_order_relaxed);

  // STP and HSRP read the raw bytes, not the located payload, so they still match when
  // ether_payload answers nullopt.
  const std::optional<StpNotice> stp = match_stp(bytes);
  const std::optional<HsrpNotice> hsrp = match_hsrp(bytes);
  // Unread (nullopt): too short for an Ethernet header, or tagged in a way not read.
  const std::optional<EtherPayload> payload = ether_payload(bytes, (learning & kLearnVlan) != 0);
  // ARP is read only from a located payload, so a tagged ARP frame is seen only while VLAN
  // learning is on.
  const ArpOutcome arp = payload ? match_arp(bytes, *payload) : ArpOutcome{};
  switch (arp.kind) {
    case ArpOutcome::Kind::kBadHardwareType:
      warn(std::string(kBadHardwareType) + MacToText(arp.mac));
      break;
    case ArpOutcome::Kind::kBadHardwareSize:
      warn(std::string(kBadHardwareSize) + MacToText(arp.mac));
      break;
    case ArpOutcome::Kind::kNone:
    case ArpOutcome::Kind::kSighting:
      break;
  }
  const std::optional<const std::uint8_t*> cdp = match_cdp(bytes);
  // DHCP and NDP are read, and their records posted, out of the way of the frames that match
  // nothing: their notices are large, and most frames never get near them.
  FrameKind learned = FrameKind::kOther;
  // Skipped when neither DHCP nor IPv6 learning is on, or when the payload could not be located.
  if ((learning & (kLearnDhcp | kLearnIpv6)) != 0 && payload) {
    learned = read_learned(bytes, *payload, learning, seen);
  }

  // Each frame counts once, under the first kind it fits: an ARP frame sent to the CDP
  // address is ARP.
  FrameKind kind = FrameKind::kOther;
  // Kind follows the EtherType alone, so a 0x0806 frame with a bad hardware type still counts as
  // ARP while also logging its warning; an unread frame gets 0 and matches neither ARP nor RARP.
  const std::uint16_t ether_type = payload ? payload->ether_type : 0;
  if (ether_type == 0x0806) {
    kind = FrameKind::kArp;
  } else if (ether_type == 0x8035) {
    kind = FrameKind::kRarp;
  } else if (learned != FrameKind::kOther) {
    kind = learned;
  } else if (hsrp) {
    kind = FrameKind::kHsrp;
  } else if (stp) {
    kind = FrameKind::kStp;
  } else if (cdp) {
    kind = FrameKind::kCdp;
  }
  frames_[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);

  // Numbers only: the texts are made where the events are handled.
  if (arp.kind == ArpOutcome::Kind::kSighting) {
    FrameEvent sighting = event(WM_ARP_EVENT, arp.mac, arp.ip, seen);
    // 0 for an untagged frame, or one whose VLAN ID is 0.
    sighting.vlan = payload->vlan;
    post_event("Do_AddARP", sighting);
  }
  if (hsrp) {
    post_event("Do_AddHSRP", event(WM_HSRP_EVENT, hsrp->source_mac, hsrp->source_ip, seen));
  }
  if (stp) {
    // STP carries no IP, so the event's ip stays zeroed.
    FrameEvent notice = event(WM_STP_EVENT, stp->bridge_mac, nullptr, seen);
    notice.port = stp->port;
    post_event("Do_AddSTP", notice);
  }
  if (cdp) post_event("Do_AddCDP", event(WM_CDP_EVENT, *cdp, nullptr, seen));
}

// Takes texts already made; a record missing its IP or MAC is dropped without a post.
void FrameDispatcher::Do_AddARP(std::string ip, std::string mac, std::string seen) const {
  if (ip.empty() || mac.empty()) return;
  post("Do_AddARP", WM_ARP_EVENT,
       {.IP = std::move(ip),
        .MAC = std::move(mac),
        .Vendor = {},
        .LastSeen = std::move(seen),
        .HostName = {}});
}

// The HSRP state travels in the HostName field.
void FrameDispatcher::Do_AddHSRP(std::string ip, std::string mac, std::string seen,
                                 std::string state) const {
  if (ip.empty() || mac.empty()) return;
  post("Do_AddHSRP", WM_HSRP_EVENT,
       {.IP = std::move(ip),
        .MAC = std::move(mac),
        .Vendor = {},
        .LastSeen = std::move(seen),
        .HostName = std::move(state)});
}

// Only the bridge is required; the port text goes in HostName.
void FrameDispatcher::Do_AddSTP(std::string port, std::string bridge, std::string seen) const {
  if (bridge.empty()) return;
  post("Do_AddSTP", WM_STP_EVENT,
       {.IP = {},
        .MAC = std::move(bridge),
        .Vendor = {},
        .LastSeen = std::move(seen),
        .HostName = std::move(port)});
}

void FrameDispatcher::Do_AddCDP(std::string mac, std::string seen) const {
  if (mac.empty()) return;
  post(
      "Do_AddCDP", WM_CDP_EVENT,
      {.IP = {}, .MAC = std::move(mac), .Vendor = {}, .LastSeen = std::move(seen), .HostName = {}});
}

void FrameDispatcher::set_learning(Learning learning) {
  const unsigned bits = (learning.dhcp ? kLearnDhcp : 0) | (learning.ipv6 ? kLearnIpv6 : 0) |
                        (learning.vlan ? kLearnVlan : 0);
  learning_.store(bits, std::memory_order_relaxed);
}

Learning FrameDispatcher::learning() const {
  const unsigned bits = learning_.load(std::memory_order_relaxed);
  return {.dhcp = (bits & kLearnDhcp) != 0,
          .ipv6 = (bits & kLearnIpv6) != 0,
          .vlan = (bits & kLearnVlan) != 0};
}

// Writes every held line whether or not its time has run out.
void FrameDispatcher::FlushRepeatedLines() const {
  for (const std::string& line : repeats_.expire_all()) log_(line);
}

std::uint64_t FrameDispatcher::frames(FrameKind kind) const {
  return frames_[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
}

void FrameDispatcher::warn(std::string_view line) const {
  // note may give back nothing, this line, or earlier lines now due; all are written in the order
  // returned.
  for (const std::string& written : repeats_.note(line, clock_.now())) log_(written);
}

// Reads as many bytes from mac (and from ip, when given) as the event's arrays hold; without seen
// the dispatch time is stamped.
FrameEvent FrameDispatcher::event(std::uint32_t message, const std::uint8_t* mac,
                                  const std::uint8_t* ip,
                                  std::optional<std::chrono::system_clock::time_point> seen) const {
  FrameEvent made{
      .message = message, .mac = {}, .ip = {}, .port = 0, .seen = seen ? *seen : clock_.now()};
  std::copy_n(mac, made.mac.size(), made.mac.begin());
  if (ip != nullptr) std::copy_n(ip, made.ip.size(), made.ip.begin());
  return made;
}

void FrameDispatcher::post_event(std::string_view poster, const FrameEvent& event) const {
  // A throwing post is logged under the poster's name and dispatch goes on with the next event;
  // the post's result is ignored.
  try {
    (void)window_.post_event(event);
  } catch (const std::exception& e) {
    log_(std::string(poster) + " exception:" + e.what());
  }
}

void FrameDispatcher::post(std::string_view poster, std::uint32_t message, tentry&& record) const {
  // The record is moved into a heap tentry whose ownership passes to window_.post.
  try {
    (void)window_.post(message, std::make_unique<tentry>(std::move(record)));
  } catch (const std::exception& e) {
    log_(std::string(poster) + " exception:" + e.what());
  }
}

FrameKind FrameDispatcher::read_learned(
    std::span<const std::uint8_t> frame, const EtherPayload& payload, unsigned learning,
    std::optional<std::chrono::system_clock::time_point> seen) const {
  // A frame matched by neither branch answers kOther, so it falls through to the HSRP, STP and CDP
  // checks in DispatchFrame.
  if ((learning & kLearnDhcp) != 0 && payload.ether_type == 0x0800) {
    if (const std::optional<DhcpNotice> dhcp = match_dhcp(frame, payload)) {
      post_dhcp(*dhcp, payload.vlan, seen);
      return FrameKind::kDhcp;
    }
  } else if ((learning & kLearnIpv6) != 0 && payload.ether_type == 0x86DD) {
    if (const std::optional<NdpNotice> ndp = match_ndp(frame, payload)) {
      post_ndp(*ndp, payload.vlan, seen);
      return FrameKind::kNdp;
    }
  }
  return FrameKind::kOther;
}

void FrameDispatcher::post_dhcp(const DhcpNotice& notice, std::uint16_t vlan,
                                std::optional<std::chrono::system_clock::time_point> seen) const {
  constexpr std::string_view kPoster = "Do_AddDHCP";
  // The try also covers building the record's strings, whose allocations can throw, and logs them
  // under the same poster name.
  try {
    tentry record{.IP = {},
                  .MAC = MacToText(notice.mac),
                  .Vendor = {},
                  .LastSeen = platform::time_text(seen ? *seen : clock_.now()),
                  .HostName = {},
                  .Facts = {.DhcpName = std::string(notice.host_name.view()),
                            .VendorClass = std::string(notice.vendor_class.view()),
                            .IPv6 = {},
                            .Vlan = vlan,
                            .Router = false}};
    post(kPoster, WM_DHCP_EVENT, std::move(record));
  } catch (const std::exception& e) {
    log_(std::string(kPoster) + " exception:" + e.what());
  }
}

void FrameDispatcher::post_ndp(const NdpNotice& notice, std::uint16_t vlan,
                               std::optional<std::chrono::system_clock::time_point> seen) const {
  constexpr std::string_view kPoster = "Do_AddNDP";
  try {
    // Copied into the address before it is moved into the record, so both carry one time; moving
    // it first would leave the address's copy unspecified.
    std::string last_seen = platform::time_text(seen ? *seen : clock_.now());
    Ipv6Seen address{.address = {}, .LastSeen = last_seen};
    std::copy_n(notice.address, address.address.size(), address.address.begin());
    tentry record{.IP = {},
                  .MAC = MacToText(notice.mac),
                  .Vendor = {},
                  .LastSeen = std::move(last_seen),
                  .HostName = {},
                  .Facts = {.DhcpName = {},
                            .VendorClass = {},
                            .IPv6 = {std::move(address)},
                            .Vlan = vlan,
                            .Router = notice.router}};
    post(kPoster, WM_NDP_EVENT, std::move(record));
  } catch (const std::exception& e) {
    log_(std::string(kPoster) + " exception:" + e.what());
  }
}

// ARP gets its IP and VLAN, HSRP its IP and the fixed state "Active", STP its port as hex; CDP and
// other messages get only MAC and time.
tentry to_tentry(const FrameEvent& event) {
  tentry record{.IP = {},
                .MAC = MacToText(event.mac.data()),
                .Vendor = {},
                .LastSeen = platform::time_text(event.seen),
                .HostName = {}};
  switch (event.message) {
    case WM_ARP_EVENT:
      record.IP = IpToText(event.ip.data());
      record.Facts.Vlan = event.vlan;
      break;
    case WM_HSRP_EVENT:
      record.IP = IpToText(event.ip.data());
      record.HostName = "Active";
      break;
    case WM_STP_EVENT: {
      // Holds "0x", four hex digits and the NUL; snprintf truncates rather than overruns if the
      // port needs more digits.
      char port[8];
      // Port 128 becomes "0x0080", port 0x8001 becomes "0x8001".
      std::snprintf(port, sizeof port, "0x%04X", static_cast<unsigned>(event.port));
      record.HostName = port;
      break;
    }
    default:
      break;
  }
  return record;
}

}  // namespace hw::frames
