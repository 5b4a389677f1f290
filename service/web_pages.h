#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/run_statistics.h"
#include "service/settings.h"
#include "web/metrics.h"
#include "web/station_page.h"
#include "web/status_pages.h"
#include "web/web_commands.h"

namespace hw::alerts {
class ActivityLog;
}
namespace hw::hosts {
class HostTable;
}
namespace hw::platform {
class AdapterStatistics;
class Clock;
}  // namespace hw::platform

namespace hw::service {

class ConfigReader;

// What the command pages read and change; everything must outlive the pages.
struct WebPagesContext {
  const SettingsStore& settings;
  ConfigReader& config;
  hosts::HostTable& table;
  const alerts::ActivityLog& log;
  const platform::AdapterStatistics& adapters;
  const RunStatistics& statistics;
  const platform::Clock& clock;
  // The captured adapter's name (empty when none was opened) and each open capture's counts.
  std::function<std::string()> adapter_name;
  std::function<std::vector<web::CaptureLoss>()> capture_losses;
  // The events the main loop refused because its queue was full.
  std::function<std::uint64_t()> refused_events;
  // For "/metrics": the frames handled by kind, each alert channel's counts, whether name
  // lookups are suspended, the last save that worked, and when the process started.
  std::function<std::vector<web::FrameKindCount>()> frame_counts = {};
  std::function<std::vector<web::AlertChannelCount>()> alert_counts = {};
  std::function<bool()> lookups_suspended = {};
  std::function<std::optional<std::chrono::system_clock::time_point>()> last_saved = {};
  std::chrono::system_clock::time_point process_start = {};
  // The history store's figures; none while there is no store.
  std::function<std::optional<web::HistoryFigures>()> history_figures = {};
};

// The running service as the command pages see it: the settings of the moment, the
// configuration reader, the host table's commands, Wake-on-LAN, the adapter's counters and the
// status figures, the station page's copy of the table, and the figures of "/metrics". Any
// thread.
class WebPages final : public web::ServiceCommands,
                       public web::StationSource,
                       public web::MetricsSource {
 public:
  explicit WebPages(WebPagesContext context);

  std::string LocalHostName() const override;
  std::int32_t WebPort() const override;
  std::string ProgramDir() const override;
  void ReadConfig() override;
  bool ResetHostEntry(std::string_view mac) override;
  bool DeleteHostEntry(std::string_view mac) override;
  bool SendWakeOnLan(std::string_view mac) override;
  std::string BuildAdapterStatsPage() override;
  // Throws when the memory figures cannot be read (the page answers 500).
  std::string BuildSpeedPage() override;
  // The most conflicts the "/conflicts" page lists: the latest, in address order.
  static constexpr std::size_t kMaxConflictRows = 1000;
  // How far behind the table the station page's last-seen times may be.
  static constexpr std::chrono::seconds kSeenTimesLag{1};

  // Lists the latest kMaxConflictRows conflicts of the table's address claims, copied under
  // the table's lock; the page is made after it is released.
  std::string BuildConflictsPage() override;

  // A new copy only when the table changed: at once when a station came, went or changed in
  // what it is, but at most once per kSeenTimesLag when only last-seen times moved, which a busy
  // segment does all the time; and at once after the settings were read again, as they decide
  // which stations are marked randomized. The copy is taken under the table's lock and sorted
  // after it is released.
  std::shared_ptr<const web::StationList> Stations() override;
  std::vector<web::ConflictLine> Conflicts() override;
  std::string Heading() const override;
  std::string NowText() const override;
  web::SpeedFigures Speed() override;

  // Counts the stations under the table's lock and asks the captures for their counts (which
  // may block for a packet-driver helper's time limit).
  web::MetricsFigures Metrics() override;

 private:
  // The latest conflicts, at most kMaxConflictRows; left_out gets how many more there are.
  std::vector<web::ConflictLine> conflict_lines(std::size_t& left_out);

  WebPagesContext c_;
  // Guards stations_, the latest copy of the table, and what it was made with.
  std::mutex stations_mutex_;
  std::shared_ptr<const web::StationList> stations_;
  std::uint64_t stations_content_ = 0;  // the table's content_changes() at the copy
  std::chrono::system_clock::time_point stations_taken_;
  std::shared_ptr<const Settings> stations_settings_;  // whose filter marked the copy
};

}  // namespace hw::service
