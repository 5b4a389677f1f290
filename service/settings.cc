/*
 * Copies the alert channels' fields out of one settings snapshot, so a single alert never mixes
 * values from two configuration reads.
 */
#include "service/settings.h"

namespace hw::service {

alerts::AlertSettings alert_settings(const Settings& settings) {
  // Fields not copied here, such as the capture, web and history ones, never reach the channels.
  return {.syslog = settings.syslog,
          .syslog_host = settings.syslog_host,
          .mail_start = settings.mail_start,
          .mail_server = settings.mail_server,
          .mail_from = settings.mail_from,
          .mail_to = settings.mail_to,
          .mail_subject = settings.mail_subject,
          .script_new = settings.script_new,
          .program_dir = settings.program_dir,
          .local_host_name = settings.local_host_name,
          .web_port = settings.web_port,
          .mail_digest = settings.mail_digest,
          .webhook_start = settings.webhook_start,
          .webhook_url = settings.webhook_url,
          .webhook_header = settings.webhook_header,
          .webhook_format = settings.webhook_format,
          .webhook_digest = settings.webhook_digest};
}

}  // namespace hw::service
