#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "alerts/delivery_counts.h"
#include "frames/tentry.h"

namespace hw::alerts {

class ActivityLog;
class MailSender;
class ScriptRunner;
class SyslogSender;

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
};

// Sends each alert on every channel the settings switch on: the activity log always, syslog
// (options/syslog), new.cmd for a new station and conflict.cmd for an address conflict
// (options/script_new) and mail (mail/start). Each
// channel has its own failure guard, so an unwritable log or an unreachable syslog host does
// not keep the others from carrying the alert: a failing log write, syslog send or script start
// is logged as "LogMessage exception: " + the reason, a mail that cannot be started as
// "mail exception:" + the reason. An alert marked log_only goes to the log and nowhere else.
// Never throws. Any thread; the log and channels must outlive the router.
class AlertRouter {
 public:
  AlertRouter(const ActivityLog& log, SyslogSender& syslog, ScriptRunner& scripts,
              MailSender& mail);

  void Send(const Alert& alert, const AlertSettings& settings);

  // Alert lines handed to the activity log. The log never refuses a line, and one it fails to
  // write is counted in the log itself ("N log lines lost: ").
  const DeliveryCounts& log_counts() const { return log_counts_; }

 private:
  const ActivityLog& log_;
  DeliveryCounts log_counts_;
  SyslogSender& syslog_;
  ScriptRunner& scripts_;
  MailSender& mail_;
};

}  // namespace hw::alerts
