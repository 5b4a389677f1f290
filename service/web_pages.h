#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/settings.h"
#include "web/web_commands.h"

namespace hw::alerts {
class ActivityLog;
}
namespace hw::hosts {
class HostTable;
}

namespace hw::service {

class ConfigReader;

// What the command pages read and change of the running service: the settings of the moment,
// the configuration reader, the host table's commands. Wake-on-LAN, the adapter statistics and
// the status page are not in this build: "/wakeup" answers Result:False and "/stats" and
// "/speed" fail with the reason (status 500), rather than show figures nobody measured. Any
// thread; everything given must outlive it.
class WebPages final : public web::ServiceCommands {
 public:
  WebPages(const SettingsStore& settings, ConfigReader& config, hosts::HostTable& table,
           const alerts::ActivityLog& log);

  std::string LocalHostName() const override;
  std::int32_t WebPort() const override;
  std::string ProgramDir() const override;
  void ReadConfig() override;
  bool ResetHostEntry(std::string_view mac) override;
  bool DeleteHostEntry(std::string_view mac) override;
  bool SendWakeOnLan(std::string_view mac) override;
  std::string BuildAdapterStatsPage() override;
  std::string BuildSpeedPage() override;

 private:
  const SettingsStore& settings_;
  ConfigReader& config_;
  hosts::HostTable& table_;
  const alerts::ActivityLog& log_;
};

}  // namespace hw::service
