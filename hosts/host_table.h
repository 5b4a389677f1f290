#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frames/tentry.h"
#include "hosts/address_claims.h"

namespace hw::hosts {

using frames::tentry;
// The stations, in the order they were appended. An entry whose MAC is empty is a deleted
// entry (a hole): it never matches and is never saved, and its position is never reused.
using tentries = std::vector<tentry>;

// The host table with its lock (HostTableLock) and an index from MAC text to positions, so that
// finding a station costs the same for a hundred entries as for a hundred thousand. Results are
// those of a scan from position 0: the first entry with the MAC wins, holes never match. All
// access goes through a Locked view. Any thread; never hold it during a name or vendor lookup,
// a log write or an alert.
class HostTable {
 public:
  // The table while HostTableLock is held.
  class Locked {
   public:
    const tentries& entries() const { return table_.entries_; }
    std::size_t size() const { return table_.entries_.size(); }

    // Position of the first entry with exactly this MAC (case counts); never a hole.
    std::optional<std::size_t> find(std::string_view mac) const;

    // The entry at a position, to change any field but MAC (MAC changes only through append,
    // erase_mac and assign, which keep the index right).
    tentry& at(std::size_t position) { return table_.entries_.at(position); }

    // Appends an entry at the end and returns its position.
    std::size_t append(tentry entry);
    // Empties the MAC of the entry at position: it becomes a hole.
    void erase_mac(std::size_t position);
    // Replaces the whole table.
    void assign(tentries entries);

    // Which station claims each address; apart from the entries, and kept across assign.
    AddressClaims& claims() { return table_.claims_; }

   private:
    friend class HostTable;
    explicit Locked(HostTable& table) : table_(table), lock_(table.mutex_) {}
    HostTable& table_;
    std::unique_lock<std::mutex> lock_;
  };

  Locked lock() { return Locked(*this); }

 private:
  void index(std::size_t position);

  // HostTableLock: guards entries_ and positions_.
  std::mutex mutex_;
  tentries entries_;
  // MAC text -> positions of the entries with it, ascending; holes are not in it.
  std::unordered_map<std::string, std::vector<std::size_t>> positions_;

  // IPv4 address -> the station claiming it; under HostTableLock as well.
  AddressClaims claims_;
};

// Sightings handled and stations appended since capture start (or the last daily reset).
// Incremented on the main thread, reset and read on others: each access is one atomic step.
struct HostCounters {
  std::atomic<std::uint64_t> ArpEventCount{0};
  std::atomic<std::uint64_t> NewHostCount{0};
};

}  // namespace hw::hosts
