#include "service/hostwarden.h"

#include <algorithm>
#include <exception>
#include <string>

#include "alerts/activity_log.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/system_state.h"
#include "service/event_window.h"
#include "service/settings.h"
#include "web/metrics.h"
#include "web/request_guard.h"
#include "web/web_commands.h"

namespace hw::service {
namespace {

constexpr std::string_view kReadConfigFailed = "ReadConfig exception: ";
constexpr std::string_view kStartFailed = "start_ exception: ";
// Written at stop: the frame events lost because the main loop's queue was full.
constexpr std::string_view kRefusedEvents = "events refused (queue full): ";
constexpr std::string_view kPasswordWithoutTls =
    "web: a password is set but the server is not behind TLS; use a reverse proxy for HTTPS";

// 127.0.0.0/8, in host byte order.
constexpr std::uint32_t kLoopbackNet = 0x7F000000;
constexpr std::uint32_t kLoopbackMask = 0xFF000000;

// Whether web/allow admits loopback clients only: then the password never crosses a wire.
bool loopback_only(const std::string& allow) {
  const std::vector<web::AllowBlock> blocks = web::parse_allow_list(allow);
  return !blocks.empty() && std::all_of(blocks.begin(), blocks.end(), [](const auto& b) {
    return (b.mask & kLoopbackMask) == kLoopbackMask && (b.address & kLoopbackMask) == kLoopbackNet;
  });
}

}  // namespace

THostwarden::THostwarden(Context context)
    : loop_(context.loop),
      settings_(context.settings),
      clock_(context.clock),
      log_(context.log),
      config_(settings_, context.system, context.log),
      resolver_(hosts::make_system_resolver()),
      scripts_(context.log),
      mail_(context.log),
      webhook_(context.log),
      history_(context.clock, [this](std::string_view line) { log_.WriteLogOrDrop(line); }),
      alerts_(context.log, IdSysLog1, scripts_, mail_, &webhook_, &history_),
      arp_handler_(
          {.table = HostTable_,
           .counters = statistics_.counters,
           .lookup_vendor = [this](std::string_view mac) { return vendors_.LookupVendor(mac); },
           .lookups = lookups_,
           .settings = settings_,
           .clock = context.clock,
           .log = context.log,
           .alerts = alerts_,
           .own_addresses = [&state = context.system_state] { return state.LocalIpv4Addresses(); },
           .history = &history_}),
      lookups_(
          *resolver_, [this](std::string_view line) { log_.WriteLogOrDrop(line); },
          context.lookups),
      notices_({.settings = settings_, .clock = context.clock, .alerts = alerts_}),
      handlers_({
          {frames::WM_ARP_EVENT, [this](auto r) { arp_handler_.HandleArpEvent(std::move(r)); }},
          {frames::WM_HSRP_EVENT, [this](auto r) { notices_.HandleHsrpEvent(std::move(r)); }},
          {frames::WM_STP_EVENT, [this](auto r) { notices_.HandleStpEvent(std::move(r)); }},
          {frames::WM_CDP_EVENT, [this](auto r) { notices_.HandleCdpEvent(std::move(r)); }},
          {frames::WM_DHCP_EVENT, [this](auto r) { arp_handler_.HandleDhcpEvent(std::move(r)); }},
          {frames::WM_NDP_EVENT,
           [this](auto r) { arp_handler_.HandleNeighbourEvent(std::move(r)); }},
      }),
      web_pages_({.settings = settings_,
                  .config = config_,
                  .table = HostTable_,
                  .log = context.log,
                  .adapters = context.adapters,
                  .statistics = statistics_,
                  .clock = context.clock,
                  .adapter_name = [this] { return capture_.CaptureAdapterName(); },
                  .capture_losses = [this] { return CaptureLosses(); },
                  .refused_events = [this] { return RefusedEvents(); },
                  .frame_counts = [this] { return FrameCounts(); },
                  .alert_counts = [this] { return AlertCounts(); },
                  .lookups_suspended = [this] { return lookups_.suspended(); },
                  .last_saved = [this] { return store_.LastSaved(); },
                  .process_start = context.clock.now(),
                  .history_figures = [this] { return history_.Figures(); }}),
      system_state_(context.system_state),
      store_(
          HostTable_, context.loop, context.clock,
          [this](std::string_view line) { log_.WriteLogOrDrop(line); }, context.save_interval),
      capture_(
          {.settings = settings_,
           .system = context.system_state,
           .clock = context.clock,
           .log = context.log,
           .store = store_,
           .vendors = vendors_,
           .statistics = statistics_,
           .capture_mode = std::move(context.capture_mode),
           .on_frame = [this](std::span<const std::uint8_t> frame,
                              capture::FrameSeen seen) { DispatchCaptured(frame, seen); },
           .start_tail = [this](platform::ServiceThread& thread,
                                const Settings& settings) { StartServices(thread, settings); }}),
      monitor_({.settings = settings_,
                .statistics = statistics_,
                .adapters = context.adapters,
                .adapter_name = [this] { return capture_.CaptureAdapterName(); },
                .scripts = scripts_,
                .log = context.log,
                .clock = context.clock}),
      connections_({.settings = settings_,
                    .log = context.log,
                    .alerts = alerts_,
                    .links = context.link_events,
                    .adapters = context.adapters}),
      unwatched_report_(
          context.loop.create_timer(ArpEventHandler::kUnwatchedReportInterval,
                                    [this] { arp_handler_.ReportUnwatchedAddresses(); })),
      digest_timer_(context.loop.create_timer(std::chrono::seconds(1), [this] {
        alerts_.SendEndedDigests(clock_.now(), alert_settings(*settings_.get()));
      })) {}

THostwarden::~THostwarden() = default;

void THostwarden::ServiceCreate() {
  event_window_ = std::make_unique<EventWindow>(
      loop_,
      [this](std::uint32_t message, std::unique_ptr<frames::tentry> record) {
        EventWindowProc(message, std::move(record));
      },
      [this](bool begins) {
        if (begins) {
          arp_handler_.BeginBatch();
        } else {
          arp_handler_.EndBatch();
        }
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
  log_.Open();
  config_.ReadConfig();
  {
    // Read at start, as the capture filter that lets these frames in is made then.
    const auto settings = settings_.get();
    if (dispatcher_)
      dispatcher_->set_learning({.dhcp = settings->learn_dhcp,
                                 .ipv6 = settings->learn_ipv6,
                                 .vlan = settings->learn_vlan});
  }
  capture_.InitCapture(thread);
  // After the table's load, which seeds a new store, and before the first frame.
  if (!thread.terminated()) history_.Open(*settings_.get(), HostTable_);
  if (!thread.terminated()) capture_.StartCapture(thread, settings_.get()->capture_index);
  thread.ProcessRequests(/*wait=*/true);
  StopService(settings_.get()->capture_index);
  // An unwritable log must not turn a clean stop into a failure. Work the stop left behind
  // (a mail still under way, a lookup that outlasted its time) writes nothing after this.
  log_.Close(alerts::kBanner);
  // A subscription that options/sensnetwork, switched off by a re-read, left to the stop: its
  // events could only reach a request loop that has ended.
  connections_.StopConnectionMonitoring();
}

void THostwarden::ServiceReload() {
  // Rotation tools send SIGHUP after moving the log away; the re-read's lines go to the new one.
  log_.Reopen();
  try {
    config_.ReadConfig();
  } catch (const std::exception& e) {
    log_.WriteLogOrDrop(std::string(kReadConfigFailed) + e.what());
  }
}

void THostwarden::StopService(std::int32_t /*adapter_index: names the packet driver's binding*/) {
  // Only a run whose capture started saves: a failed start leaves the file as it was.
  const bool saving = store_.Timer1().enabled();
  capture_.StopCapture();
  // No frame event comes after this; a task queued behind the events runs once they are
  // handled.
  const auto events_handled = [] {};
  static_cast<void>(platform::run_on_loop(loop_, events_handled, kStopEventsTime));
  log_.WriteLogOrDrop(std::string(kRefusedEvents) + std::to_string(RefusedEvents()));
  lookups_.finish(kStopLookupTime);
  const auto alerts_deadline = std::chrono::steady_clock::now() + kStopAlertsTime;
  digest_timer_->set_enabled(false);
  alerts_.SendHeldDigests(alert_settings(*settings_.get()));
  mail_.Finish(alerts_deadline);
  static_cast<void>(webhook_.Finish(alerts_deadline));
  static_cast<void>(scripts_.Finish(alerts_deadline));
  store_.StopSaving();
  // After a save Timer1 may still have under way; a failure is logged as any save's.
  if (saving) static_cast<void>(store_.Save());
  unwatched_report_->set_enabled(false);
  // The addresses the conflict watch refused since the last report.
  arp_handler_.ReportUnwatchedAddresses();
  if (dispatcher_) dispatcher_->FlushRepeatedLines();
  // Every alert above is in it; no sighting comes after capture closed.
  history_.Stop();
  log_.WriteLogOrDrop("stopped");
  WebServer.reset();  // closes its connections and joins its threads
  // Whether or not options/monitor was re-read since: the monitor that runs is stopped.
  monitor_.Stop();
  // The setting of the moment decides, as it always has; ServiceExecute ends what is left.
  if (settings_.get()->sensnetwork) connections_.StopConnectionMonitoring();
}

std::vector<web::CaptureLoss> THostwarden::CaptureLosses() {
  std::vector<web::CaptureLoss> losses;
  for (const auto& [name, counts] : capture_.CaptureCounts()) {
    losses.push_back({.adapter_name = name,
                      .received = counts.received,
                      .dropped = counts.dropped,
                      .dropped_by_interface = counts.dropped_by_interface});
  }
  return losses;
}

void THostwarden::StartServices(platform::ServiceThread& thread, const Settings& settings) {
  unwatched_report_->set_enabled(true);
  digest_timer_->set_enabled(true);
  if (settings.web_start && !StartWebServer(thread, settings)) return;
  if (settings.monitor) monitor_.Start();
  if (settings.sensnetwork) connections_.StartConnectionMonitoring(thread);
}

bool THostwarden::StartWebServer(platform::ServiceThread& thread, const Settings& settings) {
  try {
    // The port is a 16-bit number: 70000 listens on 4464, as the log line still says 70000.
    WebServer = std::make_unique<web::THttpd>(static_cast<std::uint16_t>(settings.web_port),
                                              settings.program_dir, "hostwarden.xml");
    WebServer->set_Allow(web::parse_allow_list(settings.web_allow));
    if (!machine_names_) machine_names_ = std::make_unique<web::MachineNames>(system_state_);
    web::AccessRules access;
    access.is_own_host = [&names = *machine_names_](std::string_view host) {
      return names.Names(host);
    };
    access.user = settings.web_user;
    access.password = settings.web_password;
    // Unlike the server's other lines, refusals belong in the activity log: they are attacks.
    access.log_refusal = [this](std::string_view line) { log_.WriteLogOrDrop(line); };
    WebServer->set_Access(std::move(access));
    // The hook runs on the server's threads, which end before the server does.
    WebServer->set_OnCommand([this, server = WebServer.get()](const web::WebRequest& request,
                                                              web::WebResponse& response) {
      if (!station_pages_.Handle(request, response) && !history_pages_.Handle(request, response) &&
          !web::HandleMetrics(web_pages_, request, response, server->Logins())) {
        web::HandleWebCommand(web_pages_, request, response);
      }
    });
  } catch (const std::exception& e) {
    WebServer.reset();
    const std::string reason = std::string(kStartFailed) + e.what();
    log_.WriteLogOrDrop(reason);
    thread.fail_start(reason);
    return false;
  }
  log_.WriteLog("http server started on " + std::to_string(settings.web_port));
  if (!settings.web_password.empty() && !loopback_only(settings.web_allow)) {
    log_.WriteLog(std::string(kPasswordWithoutTls));
  }
  return true;
}

void THostwarden::DispatchCaptured(std::span<const std::uint8_t> frame,
                                   capture::FrameSeen seen) const {
  // The dispatcher takes 16-bit lengths; no Ethernet frame is longer.
  dispatcher_->DispatchFrame(
      frame.data(), static_cast<std::uint16_t>(std::min<std::size_t>(frame.size(), 0xFFFF)), seen);
}

std::vector<web::FrameKindCount> THostwarden::FrameCounts() const {
  std::vector<web::FrameKindCount> counts;
  for (std::size_t i = 0; i < frames::kFrameKinds; ++i) {
    const auto kind = static_cast<frames::FrameKind>(i);
    counts.push_back({.kind = std::string(frames::frame_kind_name(kind)),
                      .frames = dispatcher_ ? dispatcher_->frames(kind) : 0});
  }
  return counts;
}

std::vector<web::AlertChannelCount> THostwarden::AlertCounts() const {
  const auto count = [](std::string_view channel, const alerts::DeliveryCounts& c) {
    return web::AlertChannelCount{.channel = std::string(channel),
                                  .sent = c.sent.load(std::memory_order_relaxed),
                                  .failed = c.failed.load(std::memory_order_relaxed),
                                  .refused = c.refused.load(std::memory_order_relaxed)};
  };
  return {count("log", alerts_.log_counts()),
          count("syslog", IdSysLog1.counts()),
          count("mail", mail_.counts()),
          count("webhook", webhook_.counts()),
          count("new_cmd", scripts_.new_host_counts()),
          count("conflict_cmd", scripts_.conflict_counts()),
          count("daily_cmd", scripts_.daily_counts())};
}

std::uint64_t THostwarden::RefusedEvents() const {
  return loop_.refused_posts() + (event_window_ ? event_window_->refused_posts() : 0);
}

std::size_t THostwarden::HostEntryCount() { return HostTable_.lock().size(); }

void THostwarden::EventWindowProc(std::uint32_t message, std::unique_ptr<frames::tentry> record) {
  // Not ours: no effect, no log line.
  if (const auto handler = handlers_.find(message); handler != handlers_.end()) {
    handler->second(std::move(record));
  }
}

}  // namespace hw::service
