/*
 * Answers history queries from vectors a test fills in. Holdings walks the stored holdings newest
 * first and then counts down through the made-up ones, passing each through one step that applies
 * the filter, skips the first offset matches and stops at limit. Events does the same over events
 * with its own filter. Names, Days and FirstSeen answer straight from the public fields. Each
 * holdings query is recorded under a lock so that a test can read them back.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/history_source.h"

namespace hw::fakes {

// A history store held in vectors, filtered as the store's queries are described: newest (the
// largest id) first, before_id, offset and limit. generated adds that many holdings made up
// on the fly (ids 1..generated, all of kGeneratedMac, at 10.9.x.y by id), so that an
// export of millions costs no memory here. Records each holdings query. Any thread.
class FakeHistorySource final : public web::HistorySource {
 public:
  static constexpr std::string_view kGeneratedMac = "02000A-000001";

  bool Available() const override { return available; }

  std::vector<web::HistoryHolding> Holdings(const web::HoldingFilter& filter) const override {
    {
      std::scoped_lock lock(mutex_);
      // The query is recorded before any filtering, so one that matches nothing is still recorded.
      holding_queries_.push_back(filter);
    }
    std::vector<web::HistoryHolding> rows;
    std::size_t skipped = 0;
    // Returns false only once limit rows are held; rows that do not match, and the first offset
    // matches, are passed over without counting toward limit.
    const auto take = [&](const web::HistoryHolding& h) {
      if (!matches(h, filter)) return true;
      if (skipped < filter.offset) {
        ++skipped;
        return true;
      }
      rows.push_back(h);
      return rows.size() < filter.limit;
    };
    // A copy is sorted so that the test's own order of holdings is left as it was set.
    std::vector<web::HistoryHolding> sorted = holdings;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.id > b.id; });
    for (const auto& h : sorted) {
      if (!take(h)) return rows;
    }
    // Made-up holdings come after the stored ones, and offset and limit run across both. With
    // generated 5 and before_id 3 the walk starts at id 2 and gives ids 2 and 1.
    std::int64_t id = static_cast<std::int64_t>(generated);
    if (filter.before_id) id = std::min(id, *filter.before_id - 1);
    // Each made-up holding is built only when reached, so the walk costs nothing past limit.
    for (; id >= 1; --id) {
      if (!take(made_up(id))) break;
    }
    return rows;
  }

  std::vector<web::HistoryEvent> Events(const web::EventFilter& filter) const override {
    std::vector<web::HistoryEvent> rows;
    std::vector<web::HistoryEvent> sorted = events;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.id > b.id; });
    std::size_t skipped = 0;
    for (const auto& e : sorted) {
      if ((!filter.kind.empty() && e.kind != filter.kind) ||
          (!filter.mac.empty() && e.mac != filter.mac) ||
          (!filter.ip.empty() && e.ip != filter.ip) || (filter.since && e.time < *filter.since) ||
          (filter.until && e.time > *filter.until) ||
          (filter.before_id && e.id >= *filter.before_id)) {
        continue;
      }
      // skipped counts only matching events: with offset 2 the first two matches are dropped.
      if (skipped++ < filter.offset) continue;
      rows.push_back(e);
      if (rows.size() == filter.limit) break;
    }
    return rows;
  }

  std::vector<web::HistoryName> Names(std::string_view mac) const override {
    return mac == names_mac ? names : std::vector<web::HistoryName>{};
  }

  std::vector<web::HistoryDay> Days(std::int64_t from, std::int64_t to) const override {
    std::vector<web::HistoryDay> rows;
    for (const auto& d : days) {
      // from is included and to is not.
      if (d.day >= from && d.day < to) rows.push_back(d);
    }
    return rows;
  }

  std::optional<std::int64_t> FirstSeen(std::string_view mac) const override {
    std::optional<std::int64_t> first;
    for (const auto& h : holdings) {
      // Only stored holdings count here; made-up ones are never considered.
      if (h.mac == mac && (!first || h.first_seen < *first)) first = h.first_seen;
    }
    return first;
  }

  std::vector<web::HoldingFilter> holding_queries() const {
    std::scoped_lock lock(mutex_);
    return holding_queries_;
  }

  static web::HistoryHolding made_up(std::int64_t id) {
    char ip[20];
    // The last two parts of the address are the id's second and lowest bytes: id 258 gives
    // 10.9.1.2.
    std::snprintf(ip, sizeof ip, "10.9.%u.%u", static_cast<unsigned>((id >> 8) & 0xFF),
                  static_cast<unsigned>(id & 0xFF));
    // Each made-up holding lasts 60 seconds, and its first_seen rises by one with each id.
    return {.id = id,
            .mac = std::string(kGeneratedMac),
            .ip = ip,
            .vlan = 0,
            .first_seen = 1796083200 + id,
            .last_seen = 1796083200 + id + 60,
            .open = false};
  }

  bool available = true;
  std::vector<web::HistoryHolding> holdings;
  std::size_t generated = 0;
  std::vector<web::HistoryEvent> events;
  std::string names_mac;
  std::vector<web::HistoryName> names;
  std::vector<web::HistoryDay> days;

 private:
  static bool matches(const web::HistoryHolding& h, const web::HoldingFilter& f) {
    // An at time must fall within first_seen..last_seen inclusive, while since and until keep any
    // holding that overlaps the range.
    return (f.ip.empty() || h.ip == f.ip) && (f.mac.empty() || h.mac == f.mac) &&
           (!f.at || (h.first_seen <= *f.at && *f.at <= h.last_seen)) &&
           (!f.since || h.last_seen >= *f.since) && (!f.until || h.first_seen <= *f.until) &&
           (!f.before_id || h.id < *f.before_id);
  }

  // Guards holding_queries_.
  mutable std::mutex mutex_;
  // Mutable so that the const Holdings can record its query.
  mutable std::vector<web::HoldingFilter> holding_queries_;
};

}  // namespace hw::fakes
