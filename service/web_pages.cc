#include "service/web_pages.h"

#include "alerts/activity_log.h"
#include "hosts/host_table.h"
#include "hosts/table_commands.h"
#include "platform/clock.h"
#include "platform/system_info.h"
#include "service/config_reader.h"
#include "web/wake_on_lan.h"

namespace hw::service {

WebPages::WebPages(WebPagesContext context) : c_(std::move(context)) {}

std::string WebPages::LocalHostName() const { return c_.settings.get()->local_host_name; }

std::int32_t WebPages::WebPort() const { return c_.settings.get()->web_port; }

std::string WebPages::ProgramDir() const { return c_.settings.get()->program_dir; }

void WebPages::ReadConfig() { c_.config.ReadConfig(); }

bool WebPages::ResetHostEntry(std::string_view mac) {
  return hosts::ResetHostEntry(c_.table, mac,
                               [this](std::string_view l) { c_.log.WriteLogOrDrop(l); });
}

bool WebPages::DeleteHostEntry(std::string_view mac) {
  return hosts::DeleteHostEntry(c_.table, mac,
                                [this](std::string_view l) { c_.log.WriteLogOrDrop(l); });
}

bool WebPages::SendWakeOnLan(std::string_view mac) {
  return web::SendWakeOnLan(mac, [this](std::string_view l) { c_.log.WriteLogOrDrop(l); });
}

std::string WebPages::BuildAdapterStatsPage() {
  return web::BuildAdapterStatsPage(c_.adapters, c_.adapter_name());
}

std::string WebPages::BuildSpeedPage() {
  const RunStatistics& s = c_.statistics;
  return web::BuildSpeedPage({
      .adapter_name = c_.adapter_name(),
      .link_speed = s.LinkSpeed,
      .system_boot_time = platform::GetSystemBootTime(c_.clock.now()),
      .service_start_time = s.ServiceStartTime,
      .working_set_bytes = platform::GetWorkingSetSize(),
      .paged_pool_bytes = platform::GetPagedPoolUsage(),
      .arp_event_count = s.counters.ArpEventCount,
      .new_host_count = s.counters.NewHostCount,
      .captures = c_.capture_losses(),
      .refused_events = c_.refused_events(),
  });
}

std::string WebPages::BuildConflictsPage() {
  const auto settings = c_.settings.get();
  hosts::AddressClaims::RecentConflicts recent;
  if (settings->conflict) {
    const auto now = c_.clock.now();
    // Only the rows shown are copied: the lock is held for O(kMaxConflictRows).
    recent =
        c_.table.lock().claims().recent_conflicts(now, settings->conflict_window, kMaxConflictRows);
  }
  std::vector<web::ConflictLine> lines;
  lines.reserve(recent.conflicts.size());
  for (hosts::AddressConflict& c : recent.conflicts) {
    lines.push_back({.ip = std::move(c.ip),
                     .change = std::string(hosts::change_text(c.change)),
                     .old_mac = std::move(c.old_mac),
                     .new_mac = std::move(c.new_mac),
                     .at = c.at});
  }
  return web::BuildConflictsPage(lines, settings->conflict, settings->conflict_window,
                                 recent.left_out);
}

}  // namespace hw::service
