#include "service/hostwarden.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>

#include "alerts/activity_log.h"
#include "hosts/host_table_file.h"
#include "platform/main_loop.h"
#include "service/event_window.h"
#include "service/settings.h"

namespace hw::service {
namespace {

constexpr std::string_view kReadConfigFailed = "ReadConfig exception: ";

}  // namespace

THostwarden::THostwarden(Context context)
    : loop_(context.loop),
      settings_(std::move(context.settings)),
      clock_(context.clock),
      log_(context.log),
      config_(*settings_, context.system, context.log),
      resolver_(hosts::make_system_resolver()),
      scripts_(context.log),
      mail_(context.log),
      alerts_(context.log, IdSysLog1, scripts_, mail_),
      arp_handler_(
          {.table = HostTable_,
           .counters = counters_,
           .lookup_vendor = [this](std::string_view mac) { return vendors_.LookupVendor(mac); },
           .resolver = *resolver_,
           .settings = *settings_,
           .clock = context.clock,
           .log = context.log,
           .alerts = alerts_}),
      notices_({.settings = *settings_, .clock = context.clock, .alerts = alerts_}),
      timer1_(context.loop.create_timer(context.save_interval, [this] { Timer1Timer(); })),
      capture_({.loop = context.loop,
                .settings = *settings_,
                .system = context.system_state,
                .clock = context.clock,
                .log = context.log,
                .table = HostTable_,
                .counters = counters_,
                .vendors = vendors_,
                .timer1 = *timer1_,
                .on_capture = [this](const capture::PCAP_PKTHDR* header,
                                     const capture::ETHERNET_HDR* frame) {
                  HandleSnoopCapture(header, frame);
                }}) {}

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
  // After a failed run the stop sequence never closed capture; no reader may outlive the
  // dispatcher.
  capture_.StopCapture();
  dispatcher_.reset();
  event_window_.reset();
}

frames::EventPoster& THostwarden::event_window() { return *event_window_; }

void THostwarden::ServiceExecute(platform::ServiceThread& thread) {
  config_.ReadConfig();
  capture_.InitCapture(thread);
  if (!thread.terminated()) capture_.StartCapture(thread, settings_->get()->capture_index);
  thread.ProcessRequests(/*wait=*/true);
  StopService(settings_->get()->capture_index);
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

void THostwarden::StopService(std::int32_t /*adapter_index: names the packet driver's binding*/) {
  capture_.StopCapture();
  if (dispatcher_) dispatcher_->FlushRepeatedLines();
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

void THostwarden::Timer1Timer() {
  const auto settings = settings_->get();
  hosts::array_to_xml(HostTable_, std::filesystem::path(settings->program_dir) / "hostwarden.xml",
                      {.version_text = settings->version_text,
                       .clock = clock_,
                       .log = [this](std::string_view line) { log_.WriteLogOrDrop(line); }});
}

void THostwarden::HandleArpEvent(std::unique_ptr<frames::tentry> record) {
  arp_handler_.HandleArpEvent(std::move(record));
}

void THostwarden::HandleHsrpEvent(std::unique_ptr<frames::tentry> record) {
  notices_.HandleHsrpEvent(std::move(record));
}
void THostwarden::HandleStpEvent(std::unique_ptr<frames::tentry> record) {
  notices_.HandleStpEvent(std::move(record));
}
void THostwarden::HandleCdpEvent(std::unique_ptr<frames::tentry> record) {
  notices_.HandleCdpEvent(std::move(record));
}

}  // namespace hw::service
