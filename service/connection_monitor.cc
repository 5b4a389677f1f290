/*
 * Watches link state and turns each change into an alert. A subscribed callback posts every change
 * onto the service thread, where on_link_change sends a lost alert for a link going down. For a
 * link coming up it sends a made alert carrying the speed queried from the adapter. Unsubscribing,
 * at stop or at destruction, ends the callbacks.
 */
#include "service/connection_monitor.h"

#include <exception>
#include <string>

#include "alerts/activity_log.h"
#include "alerts/alert_router.h"
#include "platform/adapter_statistics.h"
#include "platform/link_events.h"
#include "platform/service_app.h"

namespace hw::service {
namespace {

constexpr std::string_view kStartFailed = "start_sensnetwork,";
constexpr std::string_view kStatusTag = " [Connection Status]";

std::string whole_mbits(std::uint64_t bits_per_second) {
  // Integer division truncates: 999,999 bit/s shows as "0".
  return std::to_string(bits_per_second / 1'000'000);
}

}  // namespace

ConnectionMonitor::ConnectionMonitor(ConnectionContext context) : c_(context) {}

ConnectionMonitor::~ConnectionMonitor() { c_.links.Unsubscribe(); }

void ConnectionMonitor::StartConnectionMonitoring(platform::ServiceThread& thread) {
  try {
    // The subscriber may call from another thread. Posting hands the work to the service thread,
    // and change is captured by value because it runs later.
    c_.links.Subscribe([this, &thread](const platform::LinkChange& change) {
      thread.post([this, change] { on_link_change(change); });
    });
  } catch (const std::exception& e) {
    // A failed subscription is only logged; the service starts without link alerts.
    c_.log.WriteLogOrDrop(std::string(kStartFailed) + e.what());
  }
}

void ConnectionMonitor::StopConnectionMonitoring() { c_.links.Unsubscribe(); }

void ConnectionMonitor::on_link_change(const platform::LinkChange& change) {
  if (!change.up) return ConnectionLost(change.interface_name);
  // Linux knows one speed per link, for both directions.
  const auto units =
      c_.adapters.QueryAdapterOid(platform::OID_GEN_LINK_SPEED, change.interface_name);
  // The answer is scaled by 100 to bit/s: 10,000,000 becomes 1,000,000,000 bit/s, shown as "1000".
  // With no answer both speeds are 0.
  const std::uint64_t speed = units ? *units * 100 : 0;
  ConnectionMade(change.interface_name, {.out_speed = speed, .in_speed = speed});
}

void ConnectionMonitor::ConnectionMade(std::string_view name, const ConnectionQuality& quality) {
  const std::string text = "Connection Made: " + std::string(name);
  c_.alerts.Send({.log_text = text + " - Speed: " + whole_mbits(quality.out_speed) + " / " +
                              whole_mbits(quality.in_speed),
                  .syslog_text = text,
                  .mail_subject_lead = {},
                  .mail_subject_tag = std::string(kStatusTag),
                  .mail_body = text,
                  .new_host = std::nullopt,
                  .kind = alerts::AlertKind::kLink},
                 alert_settings(*c_.settings.get()));
}

// Differs from ConnectionMade by having no speed text and by setting a mail subject lead.
void ConnectionMonitor::ConnectionLost(std::string_view name) {
  const std::string text = "Connection Lost: " + std::string(name);
  c_.alerts.Send({.log_text = text,
                  .syslog_text = text,
                  .mail_subject_lead = "Hostwarden@",
                  .mail_subject_tag = std::string(kStatusTag),
                  .mail_body = text,
                  .new_host = std::nullopt,
                  .kind = alerts::AlertKind::kLink},
                 alert_settings(*c_.settings.get()));
}

}  // namespace hw::service
