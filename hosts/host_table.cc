#include "hosts/host_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace hw::hosts {
namespace {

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
  std::size_t at = kHeaderBytes;
  for (unsigned before = 0; before < field; ++before) at += length_at(block, before) + 1;
  return at;
}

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
    if (length != 0) std::memcpy(at, texts[field].data(), length);
    at[length] = '\0';
    at += length + 1;
  }
  return block;
}

}  // namespace

StoredEntry::StoredEntry(const tentry& entry)
    : block_(pack({entry.IP, entry.MAC, entry.Vendor, entry.LastSeen, entry.HostName})) {}

std::string_view StoredEntry::text(Field field) const {
  return {block_.get() + offset_of(block_.get(), field), length_at(block_.get(), field)};
}

void StoredEntry::set(Field field, std::string_view value) {
  if (length_at(block_.get(), field) == value.size()) {
    if (!value.empty()) {
      std::memmove(block_.get() + offset_of(block_.get(), field), value.data(), value.size());
    }
    return;
  }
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
          .HostName = std::string(text(kHostName))};
}

tentries HostTable::Locked::entries() const {
  tentries copy;
  copy.reserve(table_.entries_.size());
  for (const StoredEntry& entry : table_.entries_) copy.push_back(entry.unpacked());
  return copy;
}

std::optional<std::size_t> HostTable::Locked::find(std::string_view mac) const {
  if (mac.empty()) return std::nullopt;
  // Only a loaded file can hold a MAC twice; the first of them wins.
  const auto [first, last] = table_.positions_.equal_range(mac);
  if (first == last) return std::nullopt;
  return *std::min_element(first, last);
}

std::size_t HostTable::Locked::append(const tentry& entry) {
  table_.entries_.emplace_back(entry);
  const std::size_t position = table_.entries_.size() - 1;
  table_.index(position);
  return position;
}

void HostTable::Locked::erase_mac(std::size_t position) {
  StoredEntry& entry = table_.entries_.at(position);
  const std::string_view mac = entry.text(StoredEntry::kMAC);
  if (mac.empty()) return;
  const auto [first, last] = table_.positions_.equal_range(mac);
  const auto it = std::find(first, last, position);
  if (it != last) table_.positions_.erase(it);
  entry.set(StoredEntry::kMAC, "");
}

void HostTable::Locked::assign(const tentries& entries) {
  table_.positions_.clear();
  table_.entries_.clear();
  table_.entries_.shrink_to_fit();
  table_.entries_.reserve(entries.size());
  for (const tentry& entry : entries) table_.entries_.emplace_back(entry);
  table_.positions_.reserve(table_.entries_.size());
  for (std::size_t i = 0; i < table_.entries_.size(); ++i) table_.index(i);
}

void HostTable::index(std::size_t position) {
  if (entries_[position].text(StoredEntry::kMAC).empty()) return;
  positions_.insert(static_cast<std::uint32_t>(position));
}

}  // namespace hw::hosts
