#include "alerts/alert_router.h"

#include <exception>
#include <string_view>

#include "alerts/activity_log.h"
#include "alerts/mail_channel.h"
#include "alerts/script_channel.h"
#include "alerts/syslog_channel.h"

namespace hw::alerts {
namespace {

constexpr std::string_view kChannelFailed = "LogMessage exception: ";
constexpr std::string_view kMailFailed = "mail exception:";

}  // namespace

std::string mail_footer(const AlertSettings& settings) {
  return "\r\n\r\nAll hosts here http://" + settings.local_host_name + ":" +
         std::to_string(settings.web_port) + "/";
}

AlertRouter::AlertRouter(const ActivityLog& log, SyslogSender& syslog, ScriptRunner& scripts,
                         MailSender& mail)
    : log_(log), syslog_(syslog), scripts_(scripts), mail_(mail) {}

void AlertRouter::Send(const Alert& alert, const AlertSettings& settings) {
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
  if (alert.log_only) return;
  if (settings.syslog) {
    guarded(kChannelFailed, [&] { syslog_.SendSyslog(settings.syslog_host, alert.syslog_text); });
  }
  if (alert.new_host && settings.script_new) {
    guarded(kChannelFailed,
            [&] { scripts_.StartNewHostScript(settings.program_dir, *alert.new_host); });
  }
  if (alert.address_change && settings.script_new) {
    guarded(kChannelFailed,
            [&] { scripts_.StartConflictScript(settings.program_dir, *alert.address_change); });
  }
  if (settings.mail_start) {
    guarded(kMailFailed, [&] {
      mail_.StartMail(
          {.server = settings.mail_server,
           .from = settings.mail_from,
           .to = settings.mail_to,
           .host_name = settings.local_host_name},
          {.Subject = alert.mail_subject_lead + settings.mail_subject + alert.mail_subject_tag,
           .Body = alert.mail_body + mail_footer(settings)});
    });
  }
}

}  // namespace hw::alerts
