#include "hosts/address_claims.h"

#include <algorithm>
#include <utility>

namespace hw::hosts {
namespace {

constexpr std::size_t kFirstPrune = 1024;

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

std::string_view change_text(ClaimChange change) {
  switch (change) {
    case ClaimChange::kMoved:
      return "moved";
    case ClaimChange::kFlipFlop:
      return "flip-flop";
  }
  return "moved";
}

std::optional<AddressConflict> AddressClaims::claim(std::string_view ip, std::string_view mac,
                                                    TimePoint now, std::chrono::minutes window) {
  const std::optional<std::uint32_t> address = parse_ipv4(ip);
  if (!address || *address == 0 || mac.empty()) return std::nullopt;
  auto [it, added] = claims_.try_emplace(*address);
  Claim& claim = it->second;
  if (added || claim.holder == mac) {
    if (added) claim.holder = std::string(mac);
    claim.seen = now;
    claim.released = false;
    return std::nullopt;
  }
  std::optional<AddressConflict> conflict;
  if (!claim.released && within(claim.seen, now, window)) {
    const bool back = claim.previous == mac && within(claim.changed, now, window);
    conflict = AddressConflict{.change = back ? ClaimChange::kFlipFlop : ClaimChange::kMoved,
                               .ip = std::string(ip),
                               .old_mac = claim.holder,
                               .new_mac = std::string(mac),
                               .at = now};
  }
  claim.previous = std::exchange(claim.holder, std::string(mac));
  claim.changed = now;
  claim.seen = now;
  claim.released = false;
  if (!conflict) return std::nullopt;
  recent_.insert_or_assign(*address, *conflict);
  if (!first_report(*conflict, window)) return std::nullopt;
  return conflict;
}

void AddressClaims::release(std::string_view ip, std::string_view mac) {
  const std::optional<std::uint32_t> address = parse_ipv4(ip);
  if (!address) return;
  const auto it = claims_.find(*address);
  if (it != claims_.end() && it->second.holder == mac) it->second.released = true;
}

bool AddressClaims::first_report(const AddressConflict& conflict, std::chrono::minutes window) {
  std::string pair = conflict.ip;
  pair += ' ';
  pair += conflict.old_mac;
  pair += ' ';
  pair += conflict.new_mac;
  auto [it, added] = reported_.try_emplace(std::move(pair), conflict.at);
  if (!added) {
    if (within(it->second, conflict.at, window)) return false;
    it->second = conflict.at;
  }
  if (reported_.size() >= prune_at_) {
    std::erase_if(reported_,
                  [&](const auto& item) { return !within(item.second, conflict.at, window); });
    prune_at_ = std::max(kFirstPrune, reported_.size() * 2);
  }
  return true;
}

std::vector<AddressConflict> AddressClaims::recent_conflicts(TimePoint now,
                                                             std::chrono::minutes window) {
  std::erase_if(recent_, [&](const auto& item) { return !within(item.second.at, now, window); });
  std::vector<std::pair<std::uint32_t, AddressConflict>> sorted(recent_.begin(), recent_.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AddressConflict> conflicts;
  conflicts.reserve(sorted.size());
  for (auto& item : sorted) conflicts.push_back(std::move(item.second));
  return conflicts;
}

}  // namespace hw::hosts
