#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  std::string old_mac;
  std::string new_mac;
  std::chrono::system_clock::time_point at;
};

// Which station last claimed each IPv4 address, and when: the other way round from the host
// table, which is keyed by MAC. Each claim and release costs one hash lookup (two when a
// conflict is reported). Not thread-safe: the host table keeps it under its own lock, and its
// caller passes the time, so nothing here reads a clock.
//
// A conflict is a claim of an address whose holder is another station that claimed it within
// the window and has not moved to another address since; a holder unseen for longer has left,
// as when DHCP hands its address on. 0.0.0.0 (probes) and texts that are not dotted IPv4
// addresses are never claimed. Each ordered pair (address, old station, new station) is
// reported once per window, so a storm of spoofed replies gives one report.
class AddressClaims {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Records that mac claims ip at now. Returns the conflict to report, if any.
  std::optional<AddressConflict> claim(std::string_view ip, std::string_view mac, TimePoint now,
                                       std::chrono::minutes window);
  // mac was sighted with another address: its claim of ip ends, unless another station holds
  // ip by now.
  void release(std::string_view ip, std::string_view mac);

  // The latest conflict of each address that had one within the window before now (reported
  // or not), in ascending address order.
  std::vector<AddressConflict> recent_conflicts(TimePoint now, std::chrono::minutes window);

  // Addresses with a holder; for tests and benchmarks.
  std::size_t size() const { return claims_.size(); }

 private:
  struct Claim {
    std::string holder;
    TimePoint seen{};  // the holder's latest claim
    bool released = false;
    std::string previous;  // the holder before this one; empty when none
    TimePoint changed{};   // when it passed from previous to holder
  };

  // Whether the pair was reported within the window; records it as reported now if not.
  bool first_report(const AddressConflict& conflict, std::chrono::minutes window);

  std::unordered_map<std::uint32_t, Claim> claims_;
  // "IP old new" -> when that pair was last reported. Pruned of expired pairs whenever it has
  // doubled since the last pruning, so each report costs O(1) on average.
  std::unordered_map<std::string, TimePoint> reported_;
  std::size_t prune_at_ = 1024;
  // The latest conflict of each address, for the conflicts page; pruned when it is read.
  std::unordered_map<std::uint32_t, AddressConflict> recent_;
};

// The address as a number, for dotted IPv4 text ("192.168.1.20"); none for anything else.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// "moved" or "flip-flop".
std::string_view change_text(ClaimChange change);

}  // namespace hw::hosts
