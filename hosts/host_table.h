#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "frames/tentry.h"
#include "hosts/address_claims.h"

namespace hw::hosts {

using frames::tentry;
// Stations as separate texts: what a file load gives, and a copy of the table.
using tentries = std::vector<tentry>;

// One station as the table keeps it: its five texts in a single allocation, so a station costs
// about what its texts need (five strings would cost 160 bytes before their texts), and its
// facts beyond ARP apart, only when it has any.
class StoredEntry {
 public:
  enum Field : unsigned { kIP, kMAC, kVendor, kLastSeen, kHostName, kFieldCount };

  explicit StoredEntry(const tentry& entry);

  std::string_view text(Field field) const;
  // The text, followed by a NUL.
  const char* c_str(Field field) const { return text(field).data(); }
  // Replaces one text; in place when the length stays (a new LastSeen usually does).
  void set(Field field, std::string_view value);
  tentry unpacked() const;

  // Null when the station has none.
  const frames::StationFacts* facts() const { return facts_.get(); }
  // False when they are the facts it had.
  bool set_facts(const frames::StationFacts& facts);

 private:
  // The texts' lengths (32 bits each), then each text and a NUL, in field order.
  std::unique_ptr<char[]> block_;
  std::unique_ptr<frames::StationFacts> facts_;
};

// The name a station is shown and alerted under: its DHCP name where reverse DNS gave none
// (no lookup, or "unknown ip" with or without its final dot), else host_name. facts may be null.
std::string_view shown_name(std::string_view host_name, const frames::StationFacts* facts);

// Whether the two differ in more than the times their IPv6 addresses were last seen.
bool facts_differ_in_content(const frames::StationFacts* a, const frames::StationFacts* b);

// The host table with its lock (HostTableLock) and an index from MAC text to positions, so that
// finding a station costs the same for a hundred entries as for a hundred thousand. Results are
// those of a scan from position 0: the first entry with the MAC wins, holes never match. An
// entry whose MAC is empty is a deleted entry (a hole): it never matches and is never saved, and
// its position is never reused. All access goes through a Locked view. Any thread; never hold it
// during a name or vendor lookup, a log write or an alert.
class HostTable {
 public:
  // One entry of a Locked table: its texts, and every field but MAC to change (MAC changes only
  // through append, erase_mac and assign, which keep the index right). Valid while the lock is.
  class Entry {
   public:
    std::string_view IP() const { return stored_.text(StoredEntry::kIP); }
    std::string_view MAC() const { return stored_.text(StoredEntry::kMAC); }
    std::string_view Vendor() const { return stored_.text(StoredEntry::kVendor); }
    std::string_view LastSeen() const { return stored_.text(StoredEntry::kLastSeen); }
    std::string_view HostName() const { return stored_.text(StoredEntry::kHostName); }
    void set_IP(std::string_view text) { set(StoredEntry::kIP, text); }
    void set_Vendor(std::string_view text) { set(StoredEntry::kVendor, text); }
    void set_LastSeen(std::string_view text) { set(StoredEntry::kLastSeen, text); }
    void set_HostName(std::string_view text) { set(StoredEntry::kHostName, text); }
    // Null when the station has none.
    const frames::StationFacts* facts() const { return stored_.facts(); }
    // A copy to change and set back; empty when the station has none.
    frames::StationFacts facts_copy() const {
      return stored_.facts() != nullptr ? *stored_.facts() : frames::StationFacts{};
    }
    // Fresher times of the same IPv6 addresses count like a new LastSeen.
    void set_facts(const frames::StationFacts& facts) {
      const bool content = facts_differ_in_content(stored_.facts(), &facts);
      if (!stored_.set_facts(facts)) return;
      ++table_.changes_;
      if (content) ++table_.content_changes_;
    }

   private:
    friend class HostTable;
    Entry(StoredEntry& stored, HostTable& table) : stored_(stored), table_(table) {}
    // Setting the text already there changes nothing, and counts as nothing.
    void set(StoredEntry::Field field, std::string_view text) {
      if (stored_.text(field) == text) return;
      stored_.set(field, text);
      ++table_.changes_;
      if (field != StoredEntry::kLastSeen) ++table_.content_changes_;
    }
    StoredEntry& stored_;
    HostTable& table_;
  };

  // The table while HostTableLock is held.
  class Locked {
   public:
    std::size_t size() const { return table_.entries_.size(); }
    // Entries that are not holes.
    std::size_t stations() const { return table_.index_.size(); }
    // The entry at a position, to read without copying (saving the file, the web pages).
    const StoredEntry& stored(std::size_t position) const { return table_.entries_.at(position); }
    // A copy of every entry, holes included, as separate texts.
    tentries entries() const;

    // Position of the first entry with exactly this MAC (case counts); never a hole.
    std::optional<std::size_t> find(std::string_view mac) const;

    Entry at(std::size_t position) { return Entry(table_.entries_.at(position), table_); }
    // Grows with every append, erase_mac, assign and text an entry is given that it did not
    // have: equal counts, equal entries.
    std::uint64_t changes() const { return table_.changes_; }
    // Likewise, but for a new last-seen time, which every sighting of a station may bring.
    std::uint64_t content_changes() const { return table_.content_changes_; }

    // Appends an entry at the end and returns its position.
    std::size_t append(const tentry& entry);
    // Empties the MAC of the entry at position: it becomes a hole.
    void erase_mac(std::size_t position);
    // Replaces the whole table.
    void assign(const tentries& entries);

    // Which station claims each address; apart from the entries, and kept across assign.
    AddressClaims& claims() { return table_.claims_; }

   private:
    friend class HostTable;
    explicit Locked(HostTable& table) : table_(table), lock_(table.mutex_) {}
    HostTable& table_;
    std::unique_lock<std::mutex> lock_;
  };

  // At most max_watched addresses are watched for conflicts at once; only tests lower it.
  explicit HostTable(std::size_t max_watched = AddressClaims::kMaxWatched) : claims_(max_watched) {}

  Locked lock() { return Locked(*this); }

 private:
  // Positions of the entries that have a MAC, found by that MAC text, in one array of slots
  // probed in a row: a lookup reads one slot's cache line, then the entry to confirm it, where
  // a node-based set chases a bucket and a node or two first. Never a second copy of the text.
  class MacIndex {
   public:
    explicit MacIndex(const std::vector<StoredEntry>& entries) : entries_(entries) {}
    // The lowest position whose entry has exactly this MAC.
    std::optional<std::size_t> first(std::string_view mac) const;
    // Indexes the entry at position; an empty MAC is not indexed.
    void insert(std::size_t position);
    // Forgets the entry at position; call before its MAC changes.
    void erase(std::size_t position);
    void clear();
    // Room for count entries without growing.
    void reserve(std::size_t count);
    // Positions indexed: the entries that have a MAC.
    std::size_t size() const { return live_; }

   private:
    struct Slot {
      std::uint32_t tag;       // the hash's upper half: most mismatches end here
      std::uint32_t position;  // or kEmpty / kErased
    };
    static constexpr std::uint32_t kEmpty = 0xFFFF'FFFF;
    static constexpr std::uint32_t kErased = 0xFFFF'FFFE;

    std::string_view mac(std::uint32_t position) const;
    void grow(std::size_t slots);

    const std::vector<StoredEntry>& entries_;
    std::vector<Slot> slots_;  // a power of two in size, at most half of it in use
    std::size_t used_ = 0;     // slots not empty, erased ones included
    std::size_t live_ = 0;     // slots holding a position
  };

  // HostTableLock: guards entries_, index_, claims_ and the change counts.
  std::mutex mutex_;
  // In the order appended. Growing moves only the entries' pointers.
  std::vector<StoredEntry> entries_;
  // An entry's MAC must not change while its position is here.
  MacIndex index_{entries_};
  // IPv4 address -> the station claiming it.
  AddressClaims claims_;
  // Lets a reader keep a copy of the entries until they change.
  std::uint64_t changes_ = 0;
  std::uint64_t content_changes_ = 0;
};

// Sightings handled and stations appended since capture start (or the last daily reset), and
// the lifetime counts beside them, which no reset touches. Incremented on the main thread,
// reset and read on others: each access is one atomic step.
struct HostCounters {
  std::atomic<std::uint64_t> ArpEventCount{0};
  std::atomic<std::uint64_t> NewHostCount{0};
  // Since the process started.
  std::atomic<std::uint64_t> new_hosts_total{0};
  std::atomic<std::uint64_t> address_conflicts_total{0};
};

}  // namespace hw::hosts
