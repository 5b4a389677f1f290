#include "service/notice_handler.h"

#include <exception>
#include <string>

#include "alerts/activity_log.h"
#include "alerts/mail_channel.h"
#include "alerts/syslog_channel.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/time_text.h"

namespace hw::service {
namespace {

constexpr std::string_view kHandlerFailed = "LogMessage exception: ";
constexpr std::string_view kMailFailed = "mail exception:";

}  // namespace

// One notice: its log and syslog text, its mail subject tag, and the mail body's opening
// phrase and lines (before the footer).
struct NoticeHandler::Notice {
  std::string text;
  std::string_view tag;
  std::string_view heading;
  std::string lines;
};

NoticeHandler::NoticeHandler(NoticeContext context) : c_(context) {}

void NoticeHandler::HandleHsrpEvent(std::unique_ptr<frames::tentry> entry) {
  report({.text = "HSRP Advertise from " + entry->MAC + " - " + entry->IP + ", State ->" +
                  entry->HostName,
          .tag = " [HSRP Advertise]",
          .heading = "HSRP Advertise at ",
          .lines = "State:" + entry->HostName + "\r\nIP Address:" + entry->IP +
                   "\r\nEthernet Address:" + entry->MAC});
}

void NoticeHandler::HandleStpEvent(std::unique_ptr<frames::tentry> entry) {
  report({.text = "STP Notification Change from Bridge-ID " + entry->MAC + " at Port-ID " +
                  entry->HostName,
          .tag = " [STP Notification Change]",
          .heading = "STP Notification Change at ",
          .lines = "Bridge-ID:" + entry->MAC + "\r\nPort-ID:" + entry->HostName});
}

void NoticeHandler::HandleCdpEvent(std::unique_ptr<frames::tentry> entry) {
  report({.text = "CDP Notification from " + entry->MAC,
          .tag = " [CDP Notification]",
          .heading = "CDP Notification at ",
          .lines = "IP Address:" + entry->IP + "\r\nEthernet Address:" + entry->MAC});
}

void NoticeHandler::report(const Notice& notice) {
  // Each channel is tried on its own: an unwritable log or an unreachable syslog host must not
  // keep the mail from reporting the notice.
  try {
    c_.log.WriteLog(notice.text);
  } catch (const std::exception& e) {
    c_.log.WriteLogOrDrop(std::string(kHandlerFailed) + e.what());
  }
  try {
    c_.syslog.SendSyslog(notice.text);
  } catch (const std::exception& e) {
    c_.log.WriteLogOrDrop(std::string(kHandlerFailed) + e.what());
  }
  const auto settings = c_.settings.get();
  if (!settings->mail_start) return;
  try {
    c_.mail.StartMail(settings->mail_subject + std::string(notice.tag),
                      std::string(notice.heading) + platform::time_text(c_.clock.now()) +
                          "\r\n\r\n" + notice.lines + alerts::mail_footer(*settings));
  } catch (const std::exception& e) {
    c_.log.WriteLogOrDrop(std::string(kMailFailed) + e.what());
  }
}

}  // namespace hw::service
