#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "frames/tentry.h"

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

   private:
    friend class HostTable;
    explicit Locked(HostTable& table) : table_(table), lock_(table.mutex_) {}
    HostTable& table_;
    std::unique_lock<std::mutex> lock_;
  };

  Locked lock() { return Locked(*this); }

 private:
  void index(std::size_t position);

  // Hash and equality of positions by their entry's MAC text, and of a MAC text itself, so the
  // index holds positions only, never a second copy of the text.
  struct ByMac {
    using is_transparent = void;
    const tentries* entries;
    std::string_view mac(std::uint32_t position) const { return (*entries)[position].MAC; }
    static std::string_view mac(std::string_view text) { return text; }
    std::size_t operator()(auto key) const { return std::hash<std::string_view>{}(mac(key)); }
    bool operator()(auto a, auto b) const { return mac(a) == mac(b); }
  };

  // HostTableLock: guards entries_ and positions_.
  std::mutex mutex_;
  tentries entries_;
  // The positions of the entries that have a MAC, found by that MAC. An entry's MAC must not
  // change while its position is here.
  std::unordered_multiset<std::uint32_t, ByMac, ByMac> positions_{0, ByMac{&entries_},
                                                                  ByMac{&entries_}};
};

// Sightings handled and stations appended since capture start (or the last daily reset).
// Incremented on the main thread, reset and read on others: each access is one atomic step.
struct HostCounters {
  std::atomic<std::uint64_t> ArpEventCount{0};
  std::atomic<std::uint64_t> NewHostCount{0};
};

}  // namespace hw::hosts
