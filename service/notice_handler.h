#pragma once

#include <memory>

#include "frames/tentry.h"

namespace hw::alerts {
class ActivityLog;
class MailChannel;
class SyslogChannel;
}  // namespace hw::alerts
namespace hw::platform {
class Clock;
class SettingsStore;
}  // namespace hw::platform

namespace hw::service {

// What the notice handlers work with. Every object must outlive the handler.
struct NoticeContext {
  const platform::SettingsStore& settings;
  const platform::Clock& clock;
  const alerts::ActivityLog& log;
  alerts::SyslogChannel& syslog;
  alerts::MailChannel& mail;
};

// Reports HSRP active-router adverts, spanning-tree topology changes and CDP announcements:
// one log line, the same text to syslog and a mail, as the settings say, every time. Main
// thread. Each takes its record and releases it; none throws.
class NoticeHandler {
 public:
  explicit NoticeHandler(NoticeContext context);

  void HandleHsrpEvent(std::unique_ptr<frames::tentry> entry);
  void HandleStpEvent(std::unique_ptr<frames::tentry> entry);
  void HandleCdpEvent(std::unique_ptr<frames::tentry> entry);

 private:
  struct Notice;
  void report(const Notice& notice);

  NoticeContext c_;
};

}  // namespace hw::service
