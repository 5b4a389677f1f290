#include "service/web_pages.h"

#include <stdexcept>

#include "alerts/activity_log.h"
#include "hosts/table_commands.h"
#include "service/config_reader.h"

namespace hw::service {

WebPages::WebPages(const SettingsStore& settings, ConfigReader& config, hosts::HostTable& table,
                   const alerts::ActivityLog& log)
    : settings_(settings), config_(config), table_(table), log_(log) {}

std::string WebPages::LocalHostName() const { return settings_.get()->local_host_name; }

std::int32_t WebPages::WebPort() const { return settings_.get()->web_port; }

std::string WebPages::ProgramDir() const { return settings_.get()->program_dir; }

void WebPages::ReadConfig() { config_.ReadConfig(); }

bool WebPages::ResetHostEntry(std::string_view mac) {
  return hosts::ResetHostEntry(table_, mac, [this](std::string_view l) { log_.WriteLogOrDrop(l); });
}

bool WebPages::DeleteHostEntry(std::string_view mac) {
  return hosts::DeleteHostEntry(table_, mac,
                                [this](std::string_view l) { log_.WriteLogOrDrop(l); });
}

bool WebPages::SendWakeOnLan(std::string_view /*mac*/) { return false; }

std::string WebPages::BuildAdapterStatsPage() {
  throw std::runtime_error("adapter statistics are not in this build");
}

std::string WebPages::BuildSpeedPage() {
  throw std::runtime_error("the status page is not in this build");
}

}  // namespace hw::service
