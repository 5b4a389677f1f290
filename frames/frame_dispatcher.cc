#include "frames/frame_dispatcher.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <span>

#include "frames/arp_rule.h"
#include "frames/cdp_rule.h"
#include "frames/hsrp_rule.h"
#include "frames/stp_rule.h"
#include "frames/text_forms.h"
#include "platform/clock.h"
#include "platform/time_text.h"

namespace hw::frames {
namespace {

constexpr std::string_view kBadHardwareType = "bad hardware_type from ";
constexpr std::string_view kBadHardwareSize = "bad hardware_size from ";

}  // namespace

FrameDispatcher::FrameDispatcher(EventPoster& window, const platform::Clock& clock, LogLine log)
    : window_(window), clock_(clock), log_(std::move(log)) {}

void FrameDispatcher::DispatchFrame(const std::uint8_t* frame, std::uint16_t length) const {
  if (frame == nullptr || length == 0) return;
  if (repeats_.tracking()) {
    for (const std::string& line : repeats_.expire(clock_.now())) log_(line);
  }
  const std::span<const std::uint8_t> bytes(frame, length);

  const std::optional<StpNotice> stp = match_stp(bytes);
  const std::optional<HsrpNotice> hsrp = match_hsrp(bytes);
  const ArpOutcome arp = match_arp(bytes);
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

  if (arp.kind == ArpOutcome::Kind::kSighting) {
    Do_AddARP(IpToText(arp.ip), MacToText(arp.mac), time_now());
  }
  if (hsrp)
    Do_AddHSRP(IpToText(hsrp->source_ip), MacToText(hsrp->source_mac), time_now(), "Active");
  if (stp) {
    char port[8];
    std::snprintf(port, sizeof port, "0x%04X", static_cast<unsigned>(stp->port));
    Do_AddSTP(port, MacToText(stp->bridge_mac), time_now());
  }
  if (cdp) Do_AddCDP(MacToText(*cdp), time_now());
}

void FrameDispatcher::Do_AddARP(std::string ip, std::string mac, std::string seen) const {
  if (ip.empty() || mac.empty()) return;
  post("Do_AddARP", WM_ARP_EVENT,
       {.IP = std::move(ip),
        .MAC = std::move(mac),
        .Vendor = {},
        .LastSeen = std::move(seen),
        .HostName = {}});
}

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

void FrameDispatcher::FlushRepeatedLines() const {
  for (const std::string& line : repeats_.expire_all()) log_(line);
}

void FrameDispatcher::warn(std::string_view line) const {
  for (const std::string& written : repeats_.note(line, clock_.now())) log_(written);
}

std::string FrameDispatcher::time_now() const { return platform::time_text(clock_.now()); }

void FrameDispatcher::post(std::string_view poster, std::uint32_t message, tentry&& record) const {
  try {
    (void)window_.post(message, std::make_unique<tentry>(std::move(record)));
  } catch (const std::exception& e) {
    log_(std::string(poster) + " exception:" + e.what());
  }
}

}  // namespace hw::frames
