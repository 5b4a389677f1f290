#pragma once

#include <memory>

#include "frames/tentry.h"
#include "service/settings.h"

namespace hw::alerts {
class AlertRouter;
}  // namespace hw::alerts
namespace hw::platform {
class Clock;
}  // namespace hw::platform

namespace hw::service {

// What the notice handlers work with. Every object must outlive the handler.
struct NoticeContext {
  const SettingsStore& settings;
  const platform::Clock& clock;
  alerts::AlertRouter& alerts;
};

// Reports HSRP active-router adverts, spanning-tree topology changes and CDP announcements:
// one log line, the same text to syslog and a mail, as the settings say, every time, through
// the alert router. Main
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
