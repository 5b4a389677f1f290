#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hw::web {

// What the history pages and "/api/history" and "/api/events" read of the service's history
// store; the service implements it. Times are Unix seconds (UTC). Any thread, several at once.
struct HistoryHolding {
  std::int64_t id = 0;
  std::string mac{};
  std::string ip{};
  std::uint16_t vlan = 0;  // 0 when none
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
  bool open = false;
};

struct HistoryEvent {
  std::int64_t id = 0;
  std::int64_t time = 0;
  std::string kind{};
  std::string mac{};
  std::string ip{};
  std::string text{};
};

struct HistoryName {
  std::string source{};
  std::string name{};
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
};

struct HistoryDay {
  std::int64_t day = 0;  // its first second
  std::uint64_t stations = 0;
  std::uint64_t new_stations = 0;
};

// Rows come newest first (by id, descending); before_id takes only older rows, so that a long
// answer is read a page at a time. Empty texts and unset times filter nothing.
struct HoldingFilter {
  std::string ip{};
  std::string mac{};
  std::optional<std::int64_t> at;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<std::int64_t> before_id;
  std::size_t offset = 0;
  std::size_t limit = 100;
};

struct EventFilter {
  std::string kind{};
  std::string mac{};
  std::string ip{};
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<std::int64_t> before_id;
  std::size_t offset = 0;
  std::size_t limit = 100;
};

class HistorySource {
 public:
  virtual ~HistorySource() = default;
  // False while the service keeps no history (history/start=0, or the file failed to open):
  // the pages say so and the API answers 404.
  virtual bool Available() const = 0;
  // Each throws std::runtime_error when the store cannot be read.
  virtual std::vector<HistoryHolding> Holdings(const HoldingFilter& filter) const = 0;
  virtual std::vector<HistoryEvent> Events(const EventFilter& filter) const = 0;
  virtual std::vector<HistoryName> Names(std::string_view mac) const = 0;
  virtual std::vector<HistoryDay> Days(std::int64_t from, std::int64_t to) const = 0;
  virtual std::optional<std::int64_t> FirstSeen(std::string_view mac) const = 0;
};

}  // namespace hw::web
