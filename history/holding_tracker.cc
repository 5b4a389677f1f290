/*
 * Converts address and MAC text to compact binary forms and back, and keeps the open holdings in
 * memory. rows_ holds each open row by id, holders_ maps an address and VLAN to the row holding
 * it, and stations_ lists each station's IPv4 row and IPv6 rows. see extends, ends or opens rows
 * as sightings arrive, and close removes a row from all three maps and records the change, either
 * by amending its pending insert or by adding a close. The writer reads inserts(), closes() and
 * moved(), commits them, then calls written to clear them; restore loads rows left open in the
 * file before any sighting.
 */
#include "history/holding_tracker.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace hw::history {

std::optional<Address> parse_address(std::string_view text) {
  // inet_pton wants a terminated string; the longest IPv6 text with an IPv4 tail is 45 bytes.
  char buffer[INET6_ADDRSTRLEN + 1];
  // Text of 47 bytes or more cannot be an address and would leave no room for the terminator, so
  // it fails like empty text.
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  Address address;
  if (text.find(':') != std::string_view::npos) {
    if (inet_pton(AF_INET6, buffer, address.bytes.data()) != 1) return std::nullopt;
    address.size = 16;
  } else {
    if (inet_pton(AF_INET, buffer, address.bytes.data()) != 1) return std::nullopt;
    address.size = 4;
  }
  return address;
}

std::string address_text(const Address& address) {
  char buffer[INET6_ADDRSTRLEN];
  const int family = address.is_v6() ? AF_INET6 : AF_INET;
  // An empty string is returned when inet_ntop fails.
  if (inet_ntop(family, address.bytes.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

std::optional<std::uint64_t> parse_mac(std::string_view text) {
  std::uint64_t mac = 0;
  int digits = 0;
  for (const char c : text) {
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else if (c == ':' || c == '-' || c == '.') {
      continue;
    } else {
      return std::nullopt;
    }
    // Counting before the shift stops at the thirteenth digit, so twelve digits fill exactly the
    // low 48 bits.
    if (++digits > 12) return std::nullopt;
    mac = (mac << 4) | static_cast<std::uint64_t>(value);
  }
  // Fewer than twelve digits, empty text included, is rejected.
  if (digits != 12) return std::nullopt;
  return mac;
}

std::string mac_text(std::uint64_t mac) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text(13, '-');
  for (int i = 0, position = 0; i < 12; ++i, ++position) {
    // Position skips index 6, leaving the prefilled dash; digit i takes bits 47-4i down to 44-4i,
    // so 0x00A0C914C829 becomes "00A0C9-14C829".
    if (i == 6) ++position;
    text[position] = kHex[(mac >> (44 - 4 * i)) & 0xF];
  }
  return text;
}

std::size_t HoldingTracker::AddressKeyHash::operator()(const AddressKey& key) const {
  // FNV-1a over the bytes that matter; addresses on one LAN differ mostly in the last bytes.
  std::uint64_t hash = 1469598103934665603ULL;
  // Only the address's own bytes are hashed, so an IPv4 key skips its twelve unused zero bytes.
  for (std::size_t i = 0; i < key.ip.size; ++i) {
    hash = (hash ^ key.ip.bytes[i]) * 1099511628211ULL;
  }
  hash = (hash ^ key.vlan) * 1099511628211ULL;
  return static_cast<std::size_t>(hash);
}

HoldingTracker::HoldingTracker(std::int64_t next_id, std::chrono::seconds gap)
    : next_id_(next_id), gap_seconds_(gap.count()) {}

void HoldingTracker::restore(std::int64_t id, const Row& row) {
  // A file left by a crash may hold two open rows for one address, or two IPv4 rows for one
  // station; rows come in id order, so the later one wins, as it would have when seen.
  if (const auto holder = holders_.find({row.ip, row.vlan}); holder != holders_.end()) {
    close(holder->second);
  }
  StationRows& station = stations_[row.mac];
  if (!row.ip.is_v6() && station.v4 != 0) close(station.v4);
  // Restored rows are not added to inserts_: the file already has them, so they are written later
  // only as closes or refreshes.
  rows_[id] = row;
  holders_[{row.ip, row.vlan}] = id;
  // close may erase the station's entry when it was that station's last row, so the entry is
  // looked up again instead of reusing station.
  StationRows& rows = stations_[row.mac];
  if (row.ip.is_v6()) {
    rows.v6.push_back(id);
  } else {
    rows.v4 = id;
  }
  // next_id_ stays above every restored id so that a new row never reuses one.
  next_id_ = std::max(next_id_, id + 1);
}

void HoldingTracker::see(std::uint64_t mac, const Address& ip, std::uint16_t vlan,
                         std::int64_t at) {
  const auto station = stations_.find(mac);
  if (station != stations_.end()) {
    // The row of this station for this address, if open; for IPv4 the one open row ends when
    // the address or the VLAN changed.
    std::int64_t same = 0;
    if (!ip.is_v6()) {
      const std::int64_t v4 = station->second.v4;
      if (v4 != 0) {
        const Row& row = rows_.at(v4);
        if (row.ip == ip && row.vlan == vlan) {
          same = v4;
        } else {
          close(v4);
        }
      }
    } else {
      // A linear scan, over at most kMaxV6PerStation ids.
      for (const std::int64_t id : station->second.v6) {
        const Row& row = rows_.at(id);
        if (row.ip == ip && row.vlan == vlan) {
          same = id;
          break;
        }
      }
    }
    if (same != 0) {
      Row& row = rows_.at(same);
      // With a gap of 3600 and last_seen 1000, a sighting at 4600 extends the row; one at 4601
      // ends it and a new row opens with first_seen 4601.
      if (at - row.last_seen <= gap_seconds_) {
        // A sighting older than the last one (queued by another thread) moves nothing.
        row.last_seen = std::max(row.last_seen, at);
        return;
      }
      close(same);
    }
  }
  if (ip.is_v6()) {
    const auto rows = stations_.find(mac);
    // With eight open IPv6 rows, a ninth address first ends the row with the smallest last_seen.
    if (rows != stations_.end() && rows->second.v6.size() >= kMaxV6PerStation) {
      const auto oldest = std::min_element(rows->second.v6.begin(), rows->second.v6.end(),
                                           [this](std::int64_t a, std::int64_t b) {
                                             return rows_.at(a).last_seen < rows_.at(b).last_seen;
                                           });
      close(*oldest);
    }
  }
  // Another station holding this address on this VLAN loses it, keeping at most one open row per
  // address and VLAN.
  if (const auto holder = holders_.find({ip, vlan}); holder != holders_.end()) {
    close(holder->second);
  }
  open(mac, ip, vlan, at);
}

void HoldingTracker::open(std::uint64_t mac, const Address& ip, std::uint16_t vlan,
                          std::int64_t at) {
  const std::int64_t id = next_id_++;
  rows_[id] = Row{mac, ip, vlan, at, at, at};
  holders_[{ip, vlan}] = id;
  StationRows& station = stations_[mac];
  if (ip.is_v6()) {
    station.v6.push_back(id);
  } else {
    station.v4 = id;
  }
  // The insert starts open; close amends it if the row ends before the flush.
  inserts_[id] = NewRow{mac, ip, vlan, at, at, true};
}

void HoldingTracker::close(std::int64_t id) {
  const auto found = rows_.find(id);
  // An unknown or already closed id does nothing, so closing twice is harmless.
  if (found == rows_.end()) return;
  const Row row = found->second;
  rows_.erase(found);
  if (const auto holder = holders_.find({row.ip, row.vlan});
      holder != holders_.end() && holder->second == id) {
    holders_.erase(holder);
  }
  if (const auto station = stations_.find(row.mac); station != stations_.end()) {
    StationRows& rows = station->second;
    if (rows.v4 == id) rows.v4 = 0;
    std::erase(rows.v6, id);
    // Empty entries are removed, so stations_ lists only stations with open rows.
    if (rows.v4 == 0 && rows.v6.empty()) stations_.erase(station);
  }
  // A row opened and ended before it was written goes in whole, already ended.
  if (const auto insert = inserts_.find(id); insert != inserts_.end()) {
    insert->second.last_seen = row.last_seen;
    insert->second.open = false;
  } else {
    closes_[id] = row.last_seen;
  }
}

void HoldingTracker::close_gaps(std::int64_t now) {
  // Ids are gathered first because close erases from rows_ while it would be iterated. With a gap
  // of 3600 at now 10000, last_seen 6399 ends and 6400 stays.
  std::vector<std::int64_t> ended;
  for (const auto& [id, row] : rows_) {
    if (now - row.last_seen > gap_seconds_) ended.push_back(id);
  }
  for (const std::int64_t id : ended) close(id);
}

const HoldingTracker::Row* HoldingTracker::open_row(std::int64_t id) const {
  const auto found = rows_.find(id);
  return found == rows_.end() ? nullptr : &found->second;
}

std::vector<std::pair<std::int64_t, std::int64_t>> HoldingTracker::moved() const {
  std::vector<std::pair<std::int64_t, std::int64_t>> moved;
  for (const auto& [id, row] : rows_) {
    // Rows with a pending insert are skipped because the insert already carries their current
    // last_seen.
    if (row.last_seen != row.written_last_seen && !inserts_.contains(id)) {
      moved.emplace_back(id, row.last_seen);
    }
  }
  std::sort(moved.begin(), moved.end());
  return moved;
}

void HoldingTracker::written(const std::vector<std::pair<std::int64_t, std::int64_t>>& refreshed) {
  // Rows inserted in this flush now have their current last_seen in the file.
  for (const auto& [id, insert] : inserts_) {
    if (const auto row = rows_.find(id); row != rows_.end()) {
      row->second.written_last_seen = row->second.last_seen;
    }
  }
  for (const auto& [id, last_seen] : refreshed) {
    if (const auto row = rows_.find(id); row != rows_.end()) {
      // The value written is stored, not the current one, so a row that moved again after moved()
      // was taken still counts as moved.
      row->second.written_last_seen = last_seen;
    }
  }
  // Every pending insert and close is taken as committed, so this must follow a commit of all of
  // them.
  inserts_.clear();
  closes_.clear();
}

}  // namespace hw::history
