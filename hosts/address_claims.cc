#include "hosts/address_claims.h"

#include <algorithm>
#include <utility>

namespace hw::hosts {
namespace {

// A clock set back makes the age negative: still within the window.
bool within(AddressClaims::TimePoint then, AddressClaims::TimePoint now,
            std::chrono::minutes window) {
  return now - then <= window;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  // By hand: it runs for every sighting, and from_chars costs several times as much here.
  std::uint32_t address = 0;
  std::uint32_t octet = 0;
  int digits = 0;
  int dots = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      octet = octet * 10 + static_cast<std::uint32_t>(c - '0');
      if (++digits > 3 || octet > 255) return std::nullopt;
    } else if (c == '.' && digits > 0 && dots < 3) {
      address = address << 8 | octet;
      octet = 0;
      digits = 0;
      ++dots;
    } else {
      return std::nullopt;
    }
  }
  if (dots != 3 || digits == 0) return std::nullopt;
  return address << 8 | octet;
}

namespace {

// The address within its VLAN's space: the VLAN ID above the 32 address bits.
std::optional<std::uint64_t> scoped_ipv4(std::string_view text, std::uint16_t vlan) {
  const std::optional<std::uint32_t> address = parse_ipv4(text);
  if (!address) return std::nullopt;
  return std::uint64_t{vlan} << 32 | *address;
}

}  // namespace

std::string_view change_text(ClaimChange change) {
  switch (change) {
    case ClaimChange::kMoved:
      return "moved";
    case ClaimChange::kFlipFlop:
      return "flip-flop";
  }
  return "moved";
}

template <typename Node, Node* Node::*kOlder, Node* Node::*kNewer>
void AddressClaims::AgeOrder<Node, kOlder, kNewer>::add(Node& node) {
  node.*kOlder = newest_;
  node.*kNewer = nullptr;
  (newest_ ? newest_->*kNewer : oldest_) = &node;
  newest_ = &node;
}

template <typename Node, Node* Node::*kOlder, Node* Node::*kNewer>
void AddressClaims::AgeOrder<Node, kOlder, kNewer>::remove(Node& node) {
  (node.*kOlder ? node.*kOlder->*kNewer : oldest_) = node.*kNewer;
  (node.*kNewer ? node.*kNewer->*kOlder : newest_) = node.*kOlder;
  node.*kOlder = nullptr;
  node.*kNewer = nullptr;
}

template <typename Node, Node* Node::*kOlder, Node* Node::*kNewer>
void AddressClaims::AgeOrder<Node, kOlder, kNewer>::touch(Node& node) {
  if (newest_ == &node) return;
  remove(node);
  add(node);
}

AddressClaims::AddressClaims(std::size_t max_watched)
    : max_watched_(std::max<std::size_t>(max_watched, 1)), max_reported_(max_watched_ * 2) {}

void AddressClaims::prune(TimePoint now, std::chrono::minutes window) {
  // Kept in order of change, so the first entry still within the window ends each pass (a
  // clock set back may leave an older one behind it, until the clock passes it again).
  while (Claim* oldest = claims_order_.oldest()) {
    if (within(oldest->seen, now, window) || within(oldest->changed, now, window)) break;
    drop(*oldest);
  }
  while (Reported* oldest = reported_order_.oldest()) {
    if (within(oldest->at, now, window)) break;
    reported_order_.remove(*oldest);
    reported_.erase(reported_.find(*oldest->pair));  // not by the key it holds
  }
  while (Recent* oldest = recent_order_.oldest()) {
    if (within(oldest->conflict.at, now, window)) break;
    const std::uint64_t address = oldest->address;
    recent_order_.remove(*oldest);
    recent_.erase(address);
  }
  while (Reported* oldest = swept_order_.oldest()) {
    if (within(oldest->at, now, window)) break;
    swept_order_.remove(*oldest);
    swept_.erase(swept_.find(*oldest->pair));
  }
}

void AddressClaims::drop(Claim& claim) {
  const std::uint64_t address = claim.address;
  unhold(claim);
  claims_order_.remove(claim);
  claims_.erase(address);
}

void AddressClaims::hold(Claim& claim) {
  auto it = stations_.try_emplace(claim.holder).first;
  Station& station = it->second;
  claim.station = &station;
  ++station.held;
  station.claims.add(claim);
}

void AddressClaims::unhold(Claim& claim) {
  Station* station = std::exchange(claim.station, nullptr);
  if (station == nullptr) return;
  station->claims.remove(claim);
  if (--station->held == 0) stations_.erase(claim.holder);
}

bool AddressClaims::holds_quota(std::string_view mac, std::size_t per_station) const {
  return held_by(mac) >= std::max<std::size_t>(per_station, 1);
}

std::size_t AddressClaims::held_by(std::string_view mac) const {
  const auto it = stations_.find(std::string(mac));
  return it == stations_.end() ? 0 : it->second.held;
}

bool AddressClaims::first_sweep(const std::string& mac, TimePoint now,
                                std::chrono::minutes window) {
  auto [it, added] = swept_.try_emplace(mac);
  Reported& reported = it->second;
  if (!added) {
    if (within(reported.at, now, window)) return false;
    reported.at = now;
    swept_order_.touch(reported);
    return true;
  }
  reported.at = now;
  reported.pair = &it->first;
  swept_order_.add(reported);
  while (swept_.size() > max_watched_) {
    Reported& oldest = *swept_order_.oldest();
    swept_order_.remove(oldest);
    swept_.erase(swept_.find(*oldest.pair));
  }
  return true;
}

std::optional<AddressConflict> AddressClaims::claim(std::string_view ip, std::string_view mac,
                                                    TimePoint now, std::chrono::minutes window,
                                                    std::uint16_t vlan, std::size_t per_station) {
  sweep_.reset();
  const std::optional<std::uint64_t> address = scoped_ipv4(ip, vlan);
  if (!address || (*address & 0xFFFF'FFFF) == 0 || mac.empty()) return std::nullopt;
  prune(now, window);
  Claim* found = nullptr;
  bool added = false;
  if (claims_.size() < max_watched_ || holds_quota(mac, per_station)) {
    // A station at its quota makes room itself: its oldest claim goes below.
    auto [it, inserted] = claims_.try_emplace(*address);
    found = &it->second;
    added = inserted;
  } else if (const auto it = claims_.find(*address); it != claims_.end()) {
    found = &it->second;
  } else {
    ++refused_;  // full of claims made within the window
    return std::nullopt;
  }
  Claim& claim = *found;
  if (added) {
    claim.address = *address;
    claims_order_.add(claim);
  } else {
    claims_order_.touch(claim);
    if (!within(claim.seen, now, window) && !within(claim.changed, now, window)) {
      // Aged out but not yet dropped (behind a younger one after the clock was set back): as
      // if it had been.
      unhold(claim);
      claim.holder.clear();
      claim.previous.clear();
      claim.changed = {};
      added = true;
    }
  }
  if (added || claim.holder == mac) {
    if (added) {
      claim.holder = std::string(mac);
      hold(claim);
      keep_quota(claim, ip, vlan, now, window, per_station);
    } else {
      claim.station->claims.touch(claim);
    }
    claim.seen = now;
    claim.released = false;
    return std::nullopt;
  }
  std::optional<AddressConflict> conflict;
  if (!claim.released && within(claim.seen, now, window)) {
    const bool back = claim.previous == mac && within(claim.changed, now, window);
    conflict = AddressConflict{.change = back ? ClaimChange::kFlipFlop : ClaimChange::kMoved,
                               .ip = std::string(ip),
                               .vlan = vlan,
                               .old_mac = claim.holder,
                               .new_mac = std::string(mac),
                               .at = now};
  }
  unhold(claim);
  claim.previous = std::exchange(claim.holder, std::string(mac));
  hold(claim);
  keep_quota(claim, ip, vlan, now, window, per_station);
  claim.changed = now;
  claim.seen = now;
  claim.released = false;
  if (!conflict) return std::nullopt;
  note_recent(*address, *conflict);
  if (!first_report(*conflict, window)) return std::nullopt;
  return conflict;
}

void AddressClaims::keep_quota(const Claim& claim, std::string_view ip, std::uint16_t vlan,
                               TimePoint now, std::chrono::minutes window,
                               std::size_t per_station) {
  Station& station = *claim.station;
  per_station = std::max<std::size_t>(per_station, 1);
  if (station.held <= per_station) return;
  if (first_sweep(claim.holder, now, window)) {
    sweep_ = AddressSweep{.mac = claim.holder,
                          .ip = std::string(ip),
                          .vlan = vlan,
                          .claimed = station.held,
                          .window = window,
                          .at = now};
  }
  // The claim just made is the station's newest, and a quota of at least one keeps it. More
  // than one go only after the quota was lowered.
  while (station.held > per_station) drop(*station.claims.oldest());
}

void AddressClaims::release(std::string_view ip, std::string_view mac, std::uint16_t vlan) {
  const std::optional<std::uint64_t> address = scoped_ipv4(ip, vlan);
  if (!address) return;
  const auto it = claims_.find(*address);
  if (it != claims_.end() && it->second.holder == mac) it->second.released = true;
}

void AddressClaims::note_recent(std::uint64_t address, const AddressConflict& conflict) {
  auto [it, added] = recent_.try_emplace(address);
  Recent& recent = it->second;
  recent.conflict = conflict;
  if (!added) {
    recent_order_.touch(recent);
    return;
  }
  recent.address = address;
  recent_order_.add(recent);
  // Only a watched address has a conflict, so the list outgrows the watch only after the
  // clock was set back (its entries then age out of order).
  while (recent_.size() > max_watched_) {
    Recent& oldest = *recent_order_.oldest();
    const std::uint64_t dropped = oldest.address;
    recent_order_.remove(oldest);
    recent_.erase(dropped);
  }
}

bool AddressClaims::first_report(const AddressConflict& conflict, std::chrono::minutes window) {
  std::string pair = conflict.ip;
  if (conflict.vlan != 0) pair += '%' + std::to_string(conflict.vlan);
  pair += ' ';
  pair += conflict.old_mac;
  pair += ' ';
  pair += conflict.new_mac;
  auto [it, added] = reported_.try_emplace(std::move(pair));
  Reported& reported = it->second;
  if (!added) {
    if (within(reported.at, conflict.at, window)) return false;
    reported.at = conflict.at;
    reported_order_.touch(reported);
    return true;
  }
  reported.at = conflict.at;
  reported.pair = &it->first;
  reported_order_.add(reported);
  // Many stations taking turns at many addresses: the oldest pair goes before its window ends.
  while (reported_.size() > max_reported_) {
    Reported& oldest = *reported_order_.oldest();
    reported_order_.remove(oldest);
    reported_.erase(reported_.find(*oldest.pair));
  }
  return true;
}

AddressClaims::RecentConflicts AddressClaims::recent_conflicts(TimePoint now,
                                                               std::chrono::minutes window,
                                                               std::size_t max_rows) {
  prune(now, window);
  RecentConflicts result;
  std::vector<std::pair<std::uint64_t, const AddressConflict*>> rows;
  rows.reserve(std::min(max_rows, recent_.size()));
  std::size_t visited = 0;
  for (const Recent* r = recent_order_.newest(); r && rows.size() < max_rows; r = r->older) {
    ++visited;
    if (within(r->conflict.at, now, window)) rows.emplace_back(r->address, &r->conflict);
  }
  // Those not visited are newer than the window's start, but for a clock set back.
  result.left_out = recent_.size() - visited;
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  result.conflicts.reserve(rows.size());
  for (const auto& row : rows) result.conflicts.push_back(*row.second);
  return result;
}

}  // namespace hw::hosts
