/*
 * Routes each alert to the activity log, an optional event sink, syslog, scripts, mail and webhook
 * as the settings say. Send queues the log line first, then stops for log-only alerts; each later
 * channel runs inside a guard that logs its exception, so one failing channel leaves the others
 * running. New-station alerts pass through one MinuteDigest per channel; the alerts it holds go
 * out later as one digest through SendEndedDigests or, at stop, SendHeldDigests.
 */
#include "alerts/alert_router.h"

#include <exception>
#include <string_view>

#include "alerts/activity_log.h"
#include "alerts/mail_channel.h"
#include "alerts/script_channel.h"
#include "alerts/syslog_channel.h"
#include "alerts/webhook_channel.h"

namespace hw::alerts {
namespace {

// Each prefixes a log line reporting a failed step, followed by the exception's what() text or
// "unknown failure".
constexpr std::string_view kChannelFailed = "LogMessage exception: ";
constexpr std::string_view kMailFailed = "mail exception:";
constexpr std::string_view kWebhookStartFailed = "webhook exception: ";
// Digests hold new-station alerts only, so they carry that alert's subject tag.
constexpr std::string_view kNewHostTag = " [New Host]";
constexpr std::string_view kDigestTag = " [Digest]";

MailRoute mail_route(const AlertSettings& settings) {
  return {.server = settings.mail_server,
          .from = settings.mail_from,
          .to = settings.mail_to,
          .host_name = settings.local_host_name};
}

WebhookTarget webhook_target(const AlertSettings& settings) {
  return {.url = settings.webhook_url, .header = settings.webhook_header};
}

// Link alerts come from the kernel's link events, which carry no time: they are raised as
// they arrive.
std::chrono::system_clock::time_point alert_time(const Alert& alert) {
  // A default time point means the alert carries no time of its own.
  return alert.time != std::chrono::system_clock::time_point{} ? alert.time
                                                               : std::chrono::system_clock::now();
}

std::string digest_subject(const AlertSettings& settings) {
  // With a subject of "Watch" this gives "Watch [New Host] [Digest]".
  return settings.mail_subject + std::string(kNewHostTag) + std::string(kDigestTag);
}

}  // namespace

std::string mail_footer(const AlertSettings& settings) {
  return "\r\n\r\nAll hosts here http://" + settings.local_host_name + ":" +
         std::to_string(settings.web_port) + "/";
}

AlertRouter::AlertRouter(const ActivityLog& log, SyslogSender& syslog, ScriptRunner& scripts,
                         MailSender& mail, WebhookSender* webhook, EventSink* events)
    : log_(log),
      syslog_(syslog),
      scripts_(scripts),
      mail_(mail),
      webhook_(webhook),
      events_(events) {}

std::string_view event_kind_name(AlertKind kind) {
  switch (kind) {
    case AlertKind::kNewStation:
      return "new";
    case AlertKind::kAddressConflict:
      return "conflict";
    case AlertKind::kAddressSweep:
      return "sweep";
    case AlertKind::kNotice:
      return "notice";
    case AlertKind::kLink:
      return "link";
  }
  // Reached only for a value outside the listed kinds, which is then named as a notice.
  return "notice";
}

void AlertRouter::Send(const Alert& alert, const AlertSettings& settings) {
  // Runs one channel step; any exception becomes a log line written synchronously through
  // WriteLogOrDrop, so even a failing log write does not escape Send.
  const auto guarded = [this](std::string_view prefix, auto step) {
    try {
      step();
    } catch (const std::exception& e) {
      log_.WriteLogOrDrop(std::string(prefix) + e.what());
    } catch (...) {
      log_.WriteLogOrDrop(std::string(prefix) + "unknown failure");
    }
  };
  // A storm of sightings queues its lines; the log writes them in few calls.
  log_.WriteLogSoon(alert.log_text);
  log_counts_.count(log_counts_.sent);
  if (events_ != nullptr) events_->Record(alert);
  // Log-only alerts still reach the log and the event sink, but no channel.
  if (alert.log_only) return;
  if (settings.syslog) {
    guarded(kChannelFailed, [&] { syslog_.SendSyslog(settings.syslog_host, alert.syslog_text); });
  }
  // Both scripts are gated by script_new.
  if (alert.new_host && settings.script_new) {
    guarded(kChannelFailed,
            [&] { scripts_.StartNewHostScript(settings.program_dir, *alert.new_host); });
  }
  if (alert.address_change && settings.script_new) {
    guarded(kChannelFailed,
            [&] { scripts_.StartConflictScript(settings.program_dir, *alert.address_change); });
  }
  const bool new_station = alert.kind == AlertKind::kNewStation;
  if (settings.mail_start) {
    // Only new-station alerts are counted against the limit; any other kind gets a default
    // Admission, sent alone with nothing ended.
    const auto admission = new_station
                               ? mail_digest_.admit(alert.time, settings.mail_digest, alert.station)
                               : MinuteDigest::Admission{};
    // An earlier minute's digest goes out before this alert is sent.
    if (admission.ended) send_mail_digest(*admission.ended, settings);
    if (admission.alone) {
      guarded(kMailFailed, [&] {
        mail_.StartMail(
            mail_route(settings),
            {.Subject = alert.mail_subject_lead + settings.mail_subject + alert.mail_subject_tag,
             .Body = alert.mail_body + mail_footer(settings)});
      });
    }
  }
  if (settings.webhook_start && webhook_ != nullptr) {
    // The webhook keeps its own minute and count with its own limit, so it may hold alerts the
    // mail sent alone.
    const auto admission =
        new_station ? webhook_digest_.admit(alert.time, settings.webhook_digest, alert.station)
                    : MinuteDigest::Admission{};
    if (admission.ended) send_webhook_digest(*admission.ended, settings);
    if (admission.alone) {
      guarded(kWebhookStartFailed, [&] {
        webhook_->StartPost(webhook_target(settings),
                            webhook_request(settings.webhook_format, alert,
                                            alert.mail_subject_lead + settings.mail_subject +
                                                alert.mail_subject_tag,
                                            alert_time(alert)));
      });
    }
  }
}

// Hands out a digest whose minute has ended even when no later new-station alert arrives to end it
// through admit.
void AlertRouter::SendEndedDigests(std::chrono::system_clock::time_point now,
                                   const AlertSettings& settings) {
  if (auto digest = mail_digest_.take_ended(now)) send_mail_digest(*digest, settings);
  if (auto digest = webhook_digest_.take_ended(now)) send_webhook_digest(*digest, settings);
}

void AlertRouter::SendHeldDigests(const AlertSettings& settings) {
  // Held digests are sent whether or not their minute has ended.
  if (auto digest = mail_digest_.take_held()) send_mail_digest(*digest, settings);
  if (auto digest = webhook_digest_.take_held()) send_webhook_digest(*digest, settings);
}

// A digest held while its channel was switched off by a re-read goes nowhere, as its alerts
// would have.
void AlertRouter::send_mail_digest(const Digest& digest, const AlertSettings& settings) {
  if (!settings.mail_start) return;
  try {
    // The digest's lines end in CR LF, as the footer's do.
    mail_.StartMail(mail_route(settings),
                    {.Subject = digest_subject(settings),
                     .Body = digest_text(digest, "\r\n") + mail_footer(settings)});
  } catch (const std::exception& e) {
    log_.WriteLogOrDrop(std::string(kMailFailed) + e.what());
  } catch (...) {
    log_.WriteLogOrDrop(std::string(kMailFailed) + "unknown failure");
  }
}

void AlertRouter::send_webhook_digest(const Digest& digest, const AlertSettings& settings) {
  if (!settings.webhook_start || webhook_ == nullptr) return;
  try {
    webhook_->StartPost(
        webhook_target(settings),
        webhook_digest_request(settings.webhook_format, digest, digest_subject(settings)));
  } catch (const std::exception& e) {
    log_.WriteLogOrDrop(std::string(kWebhookStartFailed) + e.what());
  } catch (...) {
    log_.WriteLogOrDrop(std::string(kWebhookStartFailed) + "unknown failure");
  }
}

}  // namespace hw::alerts
