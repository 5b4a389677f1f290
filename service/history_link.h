#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert_router.h"
#include "history/history_store.h"
#include "web/history_source.h"
#include "web/metrics.h"

namespace hw::hosts {
class HostTable;
}
namespace hw::platform {
class Clock;
}

namespace hw::service {

struct Settings;

// The history store of the service's run, for the handlers that feed it, the alert router that
// records every alert in it, and the pages that read it. Opened at start when history/start is
// on (a file that cannot be opened is logged, and the service runs without history), stopped
// before "stopped"; the last run's store stays readable until the next start. Any thread.
class HistoryLink final : public alerts::EventSink, public web::HistorySource {
 public:
  using LogHook = std::function<void(std::string_view line)>;

  HistoryLink(const platform::Clock& clock, LogHook log);
  ~HistoryLink() override;

  // Opens the store the settings name (a store still open is stopped first); a new file is
  // seeded with the table's stations, each an open holding from its last sighting.
  void Open(const Settings& settings, hosts::HostTable& table);
  // Writes what waits and every open holding; later records are dropped until the next Open.
  void Stop();

  // The store, or null while there is none; one per batch of records, not one per record.
  std::shared_ptr<history::HistoryStore> store() const;

  void Record(const alerts::Alert& alert) noexcept override;

  bool Available() const override;
  std::vector<web::HistoryHolding> Holdings(const web::HoldingFilter& filter) const override;
  std::vector<web::HistoryEvent> Events(const web::EventFilter& filter) const override;
  std::vector<web::HistoryName> Names(std::string_view mac) const override;
  std::vector<web::HistoryDay> Days(std::int64_t from, std::int64_t to) const override;
  std::optional<std::int64_t> FirstSeen(std::string_view mac) const override;

  // For "/metrics"; none while there is no store.
  std::optional<web::HistoryFigures> Figures() const;

 private:
  // The store for a query; throws when there is none.
  std::shared_ptr<history::HistoryStore> readable() const;

  const platform::Clock& clock_;
  LogHook log_;
  mutable std::mutex mutex_;
  std::shared_ptr<history::HistoryStore> store_;
  // Whether records are taken (between Open and Stop).
  bool open_ = false;
};

// The address a table entry shows, without any "(D)" change marker, in whatever letter case.
std::string without_change_marker(std::string ip);
// Whether a host name is one a reverse lookup found: not empty, not "unknown ip" (with or
// without the final dot a second miss gives it).
bool is_dns_name(std::string_view name);

}  // namespace hw::service
