/*
 * Turns HSRP, spanning-tree and CDP frame events into notices. Each handler fills a Notice from
 * its record's fields, and report hands that Notice to the alert router together with one settings
 * snapshot; the record is freed when the handler returns. The record's HostName field carries the
 * HSRP state and the STP port ID.
 */
#include "service/notice_handler.h"

#include <optional>
#include <string>

#include "alerts/alert_router.h"
#include "platform/clock.h"
#include "platform/time_text.h"

namespace hw::service {

// One notice: its log and syslog text, its mail subject tag, and the mail body's opening
// phrase and lines (before the footer).
struct NoticeHandler::Notice {
  // The same text goes to the log and to syslog.
  std::string text;
  // tag, heading and kind are views; every handler fills them from string literals, which outlive
  // the Notice.
  std::string_view tag;
  std::string_view heading;
  std::string lines;
  // What the history keeps: its kind and the station and address it came from.
  std::string_view kind;
  std::string mac;
  std::string ip;
};

NoticeHandler::NoticeHandler(NoticeContext context) : c_(context) {}

void NoticeHandler::HandleHsrpEvent(std::unique_ptr<frames::tentry> entry) {
  report({.text = "HSRP Advertise from " + entry->MAC + " - " + entry->IP + ", State ->" +
                  entry->HostName,
          .tag = " [HSRP Advertise]",
          .heading = "HSRP Advertise at ",
          .lines = "State:" + entry->HostName + "\r\nIP Address:" + entry->IP +
                   "\r\nEthernet Address:" + entry->MAC,
          .kind = "hsrp",
          .mac = entry->MAC,
          .ip = entry->IP});
}

void NoticeHandler::HandleStpEvent(std::unique_ptr<frames::tentry> entry) {
  // A spanning-tree change names a bridge and a port only, so the history gets no address.
  report({.text = "STP Notification Change from Bridge-ID " + entry->MAC + " at Port-ID " +
                  entry->HostName,
          .tag = " [STP Notification Change]",
          .heading = "STP Notification Change at ",
          .lines = "Bridge-ID:" + entry->MAC + "\r\nPort-ID:" + entry->HostName,
          .kind = "stp",
          .mac = entry->MAC,
          .ip = {}});
}

void NoticeHandler::HandleCdpEvent(std::unique_ptr<frames::tentry> entry) {
  // The log line names only the MAC; the IP appears in the mail lines and the history.
  report({.text = "CDP Notification from " + entry->MAC,
          .tag = " [CDP Notification]",
          .heading = "CDP Notification at ",
          .lines = "IP Address:" + entry->IP + "\r\nEthernet Address:" + entry->MAC,
          .kind = "cdp",
          .mac = entry->MAC,
          .ip = entry->IP});
}

void NoticeHandler::report(const Notice& notice) {
  // The clock is read twice, once for the mail body's time text and once for the alert's time, so
  // the two may differ slightly. new_host stays empty because a notice never announces a station.
  c_.alerts.Send({.log_text = notice.text,
                  .syslog_text = notice.text,
                  .mail_subject_lead = {},
                  .mail_subject_tag = std::string(notice.tag),
                  .mail_body = std::string(notice.heading) + platform::time_text(c_.clock.now()) +
                               "\r\n\r\n" + notice.lines,
                  .new_host = std::nullopt,
                  .kind = alerts::AlertKind::kNotice,
                  .time = c_.clock.now(),
                  .event_kind = notice.kind,
                  .event_mac = notice.mac,
                  .event_ip = notice.ip},
                 alert_settings(*c_.settings.get()));
}

}  // namespace hw::service
