#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hw::hosts {

// How an address passed from one station to another.
enum class ClaimChange {
  kMoved,     // to a station that had not held it within the window
  kFlipFlop,  // back to the station that held it before, within the window
};

// An IPv4 address claimed by a second station while the station holding it was still about.
struct AddressConflict {
  ClaimChange change = ClaimChange::kMoved;
  std::string ip;
  std::uint16_t vlan = 0;  // the VLAN the address was claimed on; 0 untagged
  std::string old_mac;
  std::string new_mac;
  std::chrono::system_clock::time_point at;
};

// A station that claimed more addresses within the window than its quota: a sweep of the
// address space, or a router answering for the stations behind it.
struct AddressSweep {
  std::string mac;
  std::string ip;  // the claim that went past the quota
  std::uint16_t vlan = 0;
  std::size_t claimed = 0;  // the quota and one
  std::chrono::minutes window{0};
  std::chrono::system_clock::time_point at;
};

// Which station last claimed each IPv4 address, and when: the other way round from the host
// table, which is keyed by MAC. Each claim and release costs one hash lookup (two when a
// conflict is reported). Not thread-safe: the host table keeps it under its own lock, and its
// caller passes the time, so nothing here reads a clock.
//
// A conflict is a claim of an address whose holder is another station that claimed it within
// the window and has not moved to another address since; a holder unseen for longer has left,
// as when DHCP hands its address on, and is forgotten. 0.0.0.0 (probes) and texts that are not
// dotted IPv4 addresses are never claimed. Each ordered pair (address, old station, new
// station) is reported once per window, so a storm of spoofed replies gives one report.
//
// Bounded: each claim first drops the claims, reported pairs and listed conflicts that have
// aged out of the window (all three are kept in order of their last change, so that costs O(1)
// per entry dropped). Each station holds at most per_station claims (across VLANs): one more
// drops that station's own least recently claimed, so one station sweeping the address space
// keeps a quota of the watch and leaves the rest to the others. Going past the quota is itself
// news: the station is reported as a sweep, once per window. At most max_watched addresses
// are watched at once, which takes max_watched / per_station stations at their quota (256 by
// default, each with an Ethernet address of its own); a claim of one more address by a station
// below its quota is then refused (no entry, no conflict) and counted, so that the claims
// already watched stay (one at its quota gives up its own oldest, as ever). At most
// twice as many reported pairs are kept; beyond that the oldest is forgotten early (it may then
// be reported again), and as many stations reported as sweeping.
class AddressClaims {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The addresses watched at once, by default. Full (256 stations at their quota), the watch
  // holds about 11 MiB; with every address in conflict (its latest conflict and a reported
  // pair each), about 34 MiB; more when each address has a station of its own.
  static constexpr std::size_t kMaxWatched = 65'536;
  // The addresses one station holds at once, by default.
  static constexpr std::size_t kPerStation = 256;

  explicit AddressClaims(std::size_t max_watched = kMaxWatched);
  // The entries link to each other.
  AddressClaims(const AddressClaims&) = delete;
  AddressClaims& operator=(const AddressClaims&) = delete;

  // Records that mac claims ip at now, on the VLAN (0: untagged). Each VLAN is an address
  // space of its own: the same address on two VLANs is two claims. Returns the conflict to
  // report, if any; a sweep this claim revealed is kept for take_sweep. per_station below 1
  // counts as 1.
  std::optional<AddressConflict> claim(std::string_view ip, std::string_view mac, TimePoint now,
                                       std::chrono::minutes window, std::uint16_t vlan = 0,
                                       std::size_t per_station = kPerStation);
  // The sweep to report that the latest claim revealed, once; none when it revealed none.
  std::optional<AddressSweep> take_sweep() { return std::exchange(sweep_, std::nullopt); }
  // mac was sighted with another address: its claim of ip ends, unless another station holds
  // ip by now.
  void release(std::string_view ip, std::string_view mac, std::uint16_t vlan = 0);

  // The latest conflict of each address that had one within the window before now (reported
  // or not): the max_rows most recent of them in ascending address order, and how many more
  // there are. Costs O(max_rows), whatever the number of conflicts.
  struct RecentConflicts {
    std::vector<AddressConflict> conflicts;
    std::size_t left_out = 0;
  };
  RecentConflicts recent_conflicts(TimePoint now, std::chrono::minutes window,
                                   std::size_t max_rows);

  // Claims of addresses refused since construction because max_watched were watched.
  std::uint64_t refused() const { return refused_; }
  // Those refused since the last call, for the once-a-minute report.
  std::uint64_t take_refused() { return refused_ - std::exchange(refused_taken_, refused_); }
  std::size_t max_watched() const { return max_watched_; }

  // Addresses watched, pairs remembered as reported, conflicts listed; for tests and
  // benchmarks.
  std::size_t size() const { return claims_.size(); }
  std::size_t reported_size() const { return reported_.size(); }
  std::size_t recent_size() const { return recent_.size(); }
  // Stations holding claims, and the claims mac holds.
  std::size_t stations() const { return stations_.size(); }
  std::size_t held_by(std::string_view mac) const;

 private:
  // Entries of one of the maps in the order they last changed, the oldest first, linked
  // through their own older/newer pointers (map nodes never move).
  template <typename Node, Node* Node::*kOlder = &Node::older, Node* Node::*kNewer = &Node::newer>
  class AgeOrder {
   public:
    Node* oldest() const { return oldest_; }
    Node* newest() const { return newest_; }
    void add(Node& node);
    void remove(Node& node);
    // Moves node to the newest end.
    void touch(Node& node);

   private:
    Node* oldest_ = nullptr;
    Node* newest_ = nullptr;
  };

  struct Station;
  struct Claim {
    std::string holder;
    Station* station = nullptr;  // the holder's
    TimePoint seen{};            // the holder's latest claim
    bool released = false;
    std::string previous;  // the holder before this one; empty when none
    TimePoint changed{};   // when it passed from previous to holder
    std::uint64_t address = 0;
    Claim* older = nullptr;
    Claim* newer = nullptr;
    // Among the holder's claims, by the holder's latest claim.
    Claim* station_older = nullptr;
    Claim* station_newer = nullptr;
  };
  // A station holding claims: they are kept by the station's last claim of each, so that its
  // oldest goes in O(1); it is dropped with its last claim.
  struct Station {
    std::size_t held = 0;
    AgeOrder<Claim, &Claim::station_older, &Claim::station_newer> claims;
  };
  struct Reported {
    TimePoint at{};
    const std::string* pair = nullptr;  // its key
    Reported* older = nullptr;
    Reported* newer = nullptr;
  };
  struct Recent {
    AddressConflict conflict;
    std::uint64_t address = 0;
    Recent* older = nullptr;
    Recent* newer = nullptr;
  };

  // Drops what has aged out of the window before now, oldest first.
  void prune(TimePoint now, std::chrono::minutes window);
  // Whether the pair was reported within the window; records it as reported now if not.
  bool first_report(const AddressConflict& conflict, std::chrono::minutes window);
  void note_recent(std::uint64_t address, const AddressConflict& conflict);
  // Drops the claim, from the watch and from its holder's claims.
  void drop(Claim& claim);
  // Gives the claim to the station named by its holder, newest of its claims.
  void hold(Claim& claim);
  void unhold(Claim& claim);
  bool holds_quota(std::string_view mac, std::size_t per_station) const;
  // Past the quota, drops the holder's least recently claimed, and notes a sweep to report.
  void keep_quota(const Claim& claim, std::string_view ip, std::uint16_t vlan, TimePoint now,
                  std::chrono::minutes window, std::size_t per_station);
  // Whether mac was reported as sweeping within the window; records it as reported now if not.
  bool first_sweep(const std::string& mac, TimePoint now, std::chrono::minutes window);

  const std::size_t max_watched_;
  const std::size_t max_reported_;
  std::uint64_t refused_ = 0;
  std::uint64_t refused_taken_ = 0;

  // By VLAN and address: the VLAN ID in the upper 32 bits.
  std::unordered_map<std::uint64_t, Claim> claims_;
  AgeOrder<Claim> claims_order_;  // by the latest claim
  // "IP old new" -> when that pair was last reported.
  std::unordered_map<std::string, Reported> reported_;
  AgeOrder<Reported> reported_order_;
  // The latest conflict of each address, for the conflicts page.
  std::unordered_map<std::uint64_t, Recent> recent_;
  AgeOrder<Recent> recent_order_;
  // By MAC.
  std::unordered_map<std::string, Station> stations_;
  // MAC -> when it was last reported as sweeping.
  std::unordered_map<std::string, Reported> swept_;
  AgeOrder<Reported> swept_order_;
  std::optional<AddressSweep> sweep_;
};

// The address as a number, for dotted IPv4 text ("192.168.1.20"); none for anything else.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// "moved" or "flip-flop".
std::string_view change_text(ClaimChange change);

}  // namespace hw::hosts
