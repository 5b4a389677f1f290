/*
 * Keeps each host-table entry as one packed heap block, with a header of one 32-bit length per
 * field followed by every field's text and a terminating zero, and with station facts allocated
 * apart only when there are any. HostTable::Locked edits the entry vector and keeps a MAC index in
 * step with it. The index is an open-addressing table of 32-bit positions into that vector, each
 * with a tag from the hash's upper bits, using linear probing and erased markers. The index reads
 * each MAC back through its entry, so an entry must be in place before it is indexed and still
 * hold its MAC when it is erased.
 */
#include "hosts/host_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "hosts/resolver.h"

namespace hw::hosts {
namespace {

// Positions are 32 bits in the index, and its two highest values are markers.
constexpr std::size_t kMaxPositions = 0xFFFF'FFF0;

// Lengths are copied with memcpy, so the header needs no alignment.
constexpr std::size_t kLengthBytes = sizeof(std::uint32_t);
constexpr std::size_t kHeaderBytes = StoredEntry::kFieldCount * kLengthBytes;

using Texts = std::array<std::string_view, StoredEntry::kFieldCount>;

std::uint32_t length_at(const char* block, unsigned field) {
  std::uint32_t length = 0;
  std::memcpy(&length, block + field * kLengthBytes, kLengthBytes);
  return length;
}

// Where a field's text starts in a block.
std::size_t offset_of(const char* block, unsigned field) {
  // Walks the lengths before the field, adding one per text for its zero: with lengths 11 and 17
  // before field 2, it starts at kHeaderBytes + 12 + 18.
  std::size_t at = kHeaderBytes;
  for (unsigned before = 0; before < field; ++before) at += length_at(block, before) + 1;
  return at;
}

// Sizes the block in a first pass, then copies, so each text is also zero-terminated in place.
std::unique_ptr<char[]> pack(const Texts& texts) {
  std::size_t size = kHeaderBytes;
  for (std::string_view text : texts) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("host table text too long");
    }
    size += text.size() + 1;
  }
  auto block = std::make_unique_for_overwrite<char[]>(size);
  char* at = block.get() + kHeaderBytes;
  for (unsigned field = 0; field < texts.size(); ++field) {
    const auto length = static_cast<std::uint32_t>(texts[field].size());
    std::memcpy(block.get() + field * kLengthBytes, &length, kLengthBytes);
    // An empty view's data() may be null, which memcpy must not get even for zero bytes.
    if (length != 0) std::memcpy(at, texts[field].data(), length);
    at[length] = '\0';
    at += length + 1;
  }
  return block;
}

}  // namespace

StoredEntry::StoredEntry(const tentry& entry)
    : block_(pack({entry.IP, entry.MAC, entry.Vendor, entry.LastSeen, entry.HostName})) {
  // An entry without facts carries only a null pointer.
  if (!entry.Facts.empty()) facts_ = std::make_unique<frames::StationFacts>(entry.Facts);
}

// Returns whether anything changed. Empty facts free the allocation, and existing facts are
// overwritten in place.
bool StoredEntry::set_facts(const frames::StationFacts& facts) {
  if (facts.empty()) {
    if (!facts_) return false;
    facts_.reset();
    return true;
  }
  if (facts_ && *facts_ == facts) return false;
  if (facts_) {
    *facts_ = facts;
  } else {
    facts_ = std::make_unique<frames::StationFacts>(facts);
  }
  return true;
}

// The DHCP name is shown only instead of an empty host name or the unknown name, with or without
// one final dot.
std::string_view shown_name(std::string_view host_name, const frames::StationFacts* facts) {
  if (facts == nullptr || facts->DhcpName.empty()) return host_name;
  // A second miss leaves the unknown name with a final dot.
  std::string_view bare = host_name;
  if (bare.ends_with('.')) bare.remove_suffix(1);
  if (host_name.empty() || bare == kUnknownHostName) {
    return facts->DhcpName;
  }
  return host_name;
}

// A null pointer counts as empty facts. IPv6 entries are compared by address alone, in order.
bool facts_differ_in_content(const frames::StationFacts* a, const frames::StationFacts* b) {
  static const frames::StationFacts kNone;
  const frames::StationFacts& x = a != nullptr ? *a : kNone;
  const frames::StationFacts& y = b != nullptr ? *b : kNone;
  if (x.DhcpName != y.DhcpName || x.VendorClass != y.VendorClass || x.Vlan != y.Vlan ||
      x.Router != y.Router || x.IPv6.size() != y.IPv6.size()) {
    return true;
  }
  for (std::size_t i = 0; i < x.IPv6.size(); ++i) {
    if (x.IPv6[i].address != y.IPv6[i].address) return true;
  }
  return false;
}

std::string_view StoredEntry::text(Field field) const {
  // The view points into the block and is left dangling when set repacks it.
  return {block_.get() + offset_of(block_.get(), field), length_at(block_.get(), field)};
}

void StoredEntry::set(Field field, std::string_view value) {
  // At the same length the header stays as it is, and memmove allows a value that overlaps the
  // block.
  if (length_at(block_.get(), field) == value.size()) {
    if (!value.empty()) {
      std::memmove(block_.get() + offset_of(block_.get(), field), value.data(), value.size());
    }
    return;
  }
  // These views still point into the old block.
  Texts texts;
  for (unsigned f = 0; f < kFieldCount; ++f) texts[f] = text(static_cast<Field>(f));
  texts[field] = value;
  block_ = pack(texts);  // value may lie in the old block: packed before it is freed
}

tentry StoredEntry::unpacked() const {
  return {.IP = std::string(text(kIP)),
          .MAC = std::string(text(kMAC)),
          .Vendor = std::string(text(kVendor)),
          .LastSeen = std::string(text(kLastSeen)),
          .HostName = std::string(text(kHostName)),
          .Facts = facts_ ? *facts_ : frames::StationFacts{}};
}

tentries HostTable::Locked::entries() const {
  tentries copy;
  copy.reserve(table_.entries_.size());
  for (const StoredEntry& entry : table_.entries_) copy.push_back(entry.unpacked());
  return copy;
}

// An empty MAC is never indexed.
std::optional<std::size_t> HostTable::Locked::find(std::string_view mac) const {
  if (mac.empty()) return std::nullopt;
  return table_.index_.first(mac);
}

std::size_t HostTable::Locked::append(const tentry& entry) {
  ++table_.changes_;
  ++table_.content_changes_;
  if (table_.entries_.size() >= kMaxPositions) throw std::length_error("host table full");
  table_.entries_.emplace_back(entry);
  // The entry is stored before it is indexed, since insert reads its MAC through the vector.
  const std::size_t position = table_.entries_.size() - 1;
  table_.index_.insert(position);
  return position;
}

void HostTable::Locked::erase_mac(std::size_t position) {
  ++table_.changes_;
  ++table_.content_changes_;
  // The entry stays, with an empty MAC, so the other positions do not shift.
  StoredEntry& entry = table_.entries_.at(position);
  if (entry.text(StoredEntry::kMAC).empty()) return;
  // This runs before the MAC is cleared, because erase hashes the current MAC to find its run.
  table_.index_.erase(position);
  entry.set(StoredEntry::kMAC, "");
  entry.set_facts({});
}

void HostTable::Locked::assign(const tentries& entries) {
  ++table_.changes_;
  ++table_.content_changes_;
  if (entries.size() > kMaxPositions) throw std::length_error("host table too large");
  table_.index_.clear();
  table_.entries_.clear();
  table_.entries_.shrink_to_fit();
  table_.entries_.reserve(entries.size());
  for (const tentry& entry : entries) table_.entries_.emplace_back(entry);
  // Sized once for every entry, so the inserts below do not regrow.
  table_.index_.reserve(table_.entries_.size());
  for (std::size_t i = 0; i < table_.entries_.size(); ++i) table_.index_.insert(i);
}

std::string_view HostTable::MacIndex::mac(std::uint32_t position) const {
  return entries_[position].text(StoredEntry::kMAC);
}

std::optional<std::size_t> HostTable::MacIndex::first(std::string_view mac_text) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t hash = std::hash<std::string_view>{}(mac_text);
  // The tag filters out most other MACs in a run before any string is compared.
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = slots_.size() - 1;
  // Only a loaded file can hold a MAC twice, so the run goes on to its end for the lowest.
  std::optional<std::size_t> found;
  // Used slots are kept at most half the table, so an empty slot always ends the probe.
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot slot = slots_[at];
    if (slot.position == kEmpty) return found;
    if (slot.position == kErased || slot.tag != tag) continue;
    // Keeps the lowest matching position.
    if ((!found || slot.position < *found) && mac(slot.position) == mac_text) {
      found = slot.position;
    }
  }
}

void HostTable::MacIndex::insert(std::size_t position) {
  const std::string_view mac_text = mac(static_cast<std::uint32_t>(position));
  if (mac_text.empty()) return;
  // For example, with 16 slots and used_ at 8: if live_ is 3, then 16 is not above 16 and the
  // markers are cleared at 16 slots; if live_ is 4, the table grows to 32.
  if ((used_ + 1) * 2 > slots_.size()) {
    // Erased markers alone are cleared at the same size; live entries past a quarter double it.
    const std::size_t slots = std::max<std::size_t>(slots_.size(), 16);
    grow((live_ + 1) * 4 > slots ? slots * 2 : slots);
  }
  const std::size_t hash = std::hash<std::string_view>{}(mac_text);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at].position != kEmpty && slots_[at].position != kErased) at = (at + 1) & mask;
  // An erased marker was already counted in used_.
  if (slots_[at].position == kEmpty) ++used_;
  ++live_;
  slots_[at] = {static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(position)};
}

void HostTable::MacIndex::erase(std::size_t position) {
  if (slots_.empty()) return;
  const std::size_t hash = std::hash<std::string_view>{}(mac(static_cast<std::uint32_t>(position)));
  const std::size_t mask = slots_.size() - 1;
  // Matches on position rather than MAC text, so one of two entries sharing a MAC goes alone.
  for (std::size_t at = hash & mask; slots_[at].position != kEmpty; at = (at + 1) & mask) {
    if (slots_[at].position == position) {
      // Left as a marker, not emptied, so the runs through it stay whole.
      slots_[at].position = kErased;
      --live_;
      return;
    }
  }
}

void HostTable::MacIndex::clear() {
  slots_.clear();
  slots_.shrink_to_fit();
  used_ = 0;
  live_ = 0;
}

void HostTable::MacIndex::reserve(std::size_t count) {
  std::size_t slots = 16;
  while (slots < count * 2 + 2) slots *= 2;
  if (slots > slots_.size()) grow(slots);
}

void HostTable::MacIndex::grow(std::size_t slots) {
  // Erased markers are dropped here, so a table whose stations come and go does not fill up
  // with them.
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots, Slot{0, kEmpty}));
  used_ = 0;
  live_ = 0;
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.position == kEmpty || slot.position == kErased) continue;
    const std::size_t hash = std::hash<std::string_view>{}(mac(slot.position));
    std::size_t at = hash & mask;
    while (slots_[at].position != kEmpty) at = (at + 1) & mask;
    slots_[at] = slot;
    ++used_;
    ++live_;
  }
}

}  // namespace hw::hosts
