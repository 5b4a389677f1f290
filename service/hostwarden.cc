#include "service/hostwarden.h"

#include <algorithm>
#include <exception>
#include <string>

#include "alerts/activity_log.h"
#include "platform/main_loop.h"
#include "platform/settings.h"
#include "service/event_window.h"

namespace hw::service {
namespace {

constexpr std::string_view kReadConfigFailed = "ReadConfig exception: ";

}  // namespace

THostwarden::THostwarden(platform::MainLoop& loop, platform::SettingsStore& settings,
                         const platform::SystemInfo& system, const platform::Clock& clock,
                         const alerts::ActivityLog& log)
    : loop_(loop),
      settings_(settings),
      clock_(clock),
      log_(log),
      config_(settings, system, log),
      timer1_(loop.create_timer(kSaveInterval, [this] { Timer1Timer(); })) {}

THostwarden::~THostwarden() = default;

void THostwarden::ServiceCreate() {
  event_window_ = std::make_unique<EventWindow>(
      loop_, [this](std::uint32_t message, std::unique_ptr<frames::tentry> record) {
        EventWindowProc(message, std::move(record));
      });
  dispatcher_ = std::make_unique<frames::FrameDispatcher>(
      *event_window_, clock_, [this](std::string_view line) { log_.WriteLogOrDrop(line); });
}

void THostwarden::ServiceDestroy() {
  dispatcher_.reset();
  event_window_.reset();
}

frames::EventPoster& THostwarden::event_window() { return *event_window_; }

void THostwarden::ServiceExecute(platform::ServiceThread& thread) {
  config_.ReadConfig();
  // Capture start-up comes here: it may ask for the stop, and then the loop below ends at once.
  thread.ProcessRequests(/*wait=*/true);
  StopService(settings_.get()->capture_index);
  // An unwritable log must not turn a clean stop into a failure.
  log_.WriteLogOrDrop(alerts::kBanner);
}

void THostwarden::ServiceReload() {
  try {
    config_.ReadConfig();
  } catch (const std::exception& e) {
    log_.WriteLogOrDrop(std::string(kReadConfigFailed) + e.what());
  }
}

void THostwarden::StopService(std::int32_t /*adapter_index: used once capture is wired*/) {
  log_.WriteLogOrDrop("stopped");
  timer1_->set_enabled(false);
}

void THostwarden::HandleSnoopCapture(const capture::PCAP_PKTHDR* header,
                                     const capture::ETHERNET_HDR* frame) const {
  // The wire length can exceed what the snapshot kept; the rules must not read past the
  // captured bytes.
  const std::uint32_t length = std::min(header->len, header->caplen);
  dispatcher_->DispatchFrame(reinterpret_cast<const std::uint8_t*>(frame),
                             static_cast<std::uint16_t>(std::min<std::uint32_t>(length, 0xFFFF)));
}

void THostwarden::EventWindowProc(std::uint32_t message, std::unique_ptr<frames::tentry> record) {
  switch (message) {
    case frames::WM_ARP_EVENT:
      HandleArpEvent(std::move(record));
      break;
    case frames::WM_HSRP_EVENT:
      HandleHsrpEvent(std::move(record));
      break;
    case frames::WM_STP_EVENT:
      HandleStpEvent(std::move(record));
      break;
    case frames::WM_CDP_EVENT:
      HandleCdpEvent(std::move(record));
      break;
    default:
      break;  // not ours: no effect, no log line
  }
}

// The host-table save and the event handlers are not built yet; until they are, the timer has
// nothing to save and a routed record is only released.
void THostwarden::Timer1Timer() {}
void THostwarden::HandleArpEvent(std::unique_ptr<frames::tentry> /*record*/) {}
void THostwarden::HandleHsrpEvent(std::unique_ptr<frames::tentry> /*record*/) {}
void THostwarden::HandleStpEvent(std::unique_ptr<frames::tentry> /*record*/) {}
void THostwarden::HandleCdpEvent(std::unique_ptr<frames::tentry> /*record*/) {}

}  // namespace hw::service
