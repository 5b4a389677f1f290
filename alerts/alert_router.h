#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "alerts/alert_digest.h"
#include "alerts/delivery_counts.h"
#include "frames/tentry.h"

namespace hw::alerts {

class ActivityLog;
class MailSender;
class ScriptRunner;
class SyslogSender;
class WebhookSender;

// How the webhook carries an alert: a JSON object of its fields, a plain text for ntfy, or the
// {"text": ...} object of Slack's incoming webhooks (Mattermost and Rocket.Chat take it too).
enum class WebhookFormat { kJson, kNtfy, kSlack };

// What the alert channels need of one settings snapshot; taken once per alert, so that every
// channel of one alert sees the same values.
struct AlertSettings {
  bool syslog = false;
  std::string syslog_host;
  bool mail_start = false;
  std::string mail_server;
  std::string mail_from;
  std::string mail_to;
  std::string mail_subject;  // the prefix of every alert subject
  bool script_new = false;
  std::string program_dir;
  std::string local_host_name;
  std::int32_t web_port = 0;

  // New-station alerts sent alone per minute before the rest wait for the minute's digest;
  // 0 sends each alone.
  std::size_t mail_digest = 0;
  bool webhook_start = false;
  std::string webhook_url{};
  std::string webhook_header{};  // one "Name: value" line, or empty
  WebhookFormat webhook_format = WebhookFormat::kJson;
  std::size_t webhook_digest = 0;
};

// The line that ends every alert mail: CR LF CR LF, "All hosts here http://", the host name,
// ":", web/port and "/".
std::string mail_footer(const AlertSettings& settings);

// An IPv4 address that passed from one station (MAC text) to another.
struct AddressChange {
  std::string ip;
  std::string old_mac;
  std::string new_mac;
};

// What an alert is about; the webhook names it as "new_station", "address_conflict",
// "address_sweep", "notice" or "link".
enum class AlertKind { kNewStation, kAddressConflict, kAddressSweep, kNotice, kLink };

// One alert, in the form each channel carries it.
struct Alert {
  std::string log_text;
  std::string syslog_text;
  // The subject is mail_subject_lead + the configured prefix + mail_subject_tag.
  std::string mail_subject_lead;
  std::string mail_subject_tag;
  std::string mail_body;  // the footer is added
  // For a new station: the fields new.cmd is started with.
  std::optional<frames::tentry> new_host;
  // For an address conflict: the fields conflict.cmd is started with.
  std::optional<AddressChange> address_change = std::nullopt;
  // The activity log alone carries it (a station the alert filter quiets); every other
  // channel, present or to come, leaves it.
  bool log_only = false;

  // For the webhook and the digests: what happened, the station it concerns (empty fields when
  // none) and, for a new station, when it was seen, which decides its digest minute.
  AlertKind kind = AlertKind::kNotice;
  frames::tentry station{};
  std::chrono::system_clock::time_point time{};

  // What the history keeps of it: a finer kind than the webhook's ("flipflop", "hsrp", "stp",
  // "cdp"; empty takes the kind's own, event_kind_name), and the station and address it
  // concerns where the station above is left empty.
  std::string_view event_kind{};
  std::string event_mac{};
  std::string event_ip{};
};

// The history's name of an alert's kind when it names none finer: "new", "conflict",
// "sweep", "notice" or "link".
std::string_view event_kind_name(AlertKind kind);

// Where every alert is recorded as it is raised, whichever channel is on; quieted ones too.
// Called on the thread that raised the alert; must be quick and must not throw.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Record(const Alert& alert) noexcept = 0;
};

// Sends each alert on every channel the settings switch on: the activity log always, syslog
// (options/syslog), new.cmd for a new station and conflict.cmd for an address conflict
// (options/script_new), mail (mail/start) and the webhook (webhook/start). With mail/digest or
// webhook/digest set, new-station alerts beyond that many in a clock minute wait for the
// minute's digest, which SendEndedDigests sends once the minute is over. Each
// channel has its own failure guard, so an unwritable log or an unreachable syslog host does
// not keep the others from carrying the alert: a failing log write, syslog send or script start
// is logged as "LogMessage exception: " + the reason, a mail that cannot be started as
// "mail exception:" + the reason, a webhook post as "webhook exception: " + the reason. An
// alert marked log_only goes to the log and nowhere else. Every alert, log_only or not, is
// also handed to the event sink, when there is one. Never throws. Any thread; the log and
// channels must outlive the router.
class AlertRouter {
 public:
  // Without a webhook sender the webhook settings are ignored.
  AlertRouter(const ActivityLog& log, SyslogSender& syslog, ScriptRunner& scripts, MailSender& mail,
              WebhookSender* webhook = nullptr, EventSink* events = nullptr);

  void Send(const Alert& alert, const AlertSettings& settings);

  // Sends the digests of minutes that ended before now; the owner calls it every second or so.
  void SendEndedDigests(std::chrono::system_clock::time_point now, const AlertSettings& settings);
  // At stop: sends the digests held, whether or not their minute has ended.
  void SendHeldDigests(const AlertSettings& settings);

  // Alert lines handed to the activity log. The log never refuses a line, and one it fails to
  // write is counted in the log itself ("N log lines lost: ").
  const DeliveryCounts& log_counts() const { return log_counts_; }

 private:
  const ActivityLog& log_;
  DeliveryCounts log_counts_;
  SyslogSender& syslog_;
  ScriptRunner& scripts_;
  MailSender& mail_;
  WebhookSender* webhook_;
  EventSink* events_;
  MinuteDigest mail_digest_;
  MinuteDigest webhook_digest_;

  void send_mail_digest(const Digest& digest, const AlertSettings& settings);
  void send_webhook_digest(const Digest& digest, const AlertSettings& settings);
};

}  // namespace hw::alerts
