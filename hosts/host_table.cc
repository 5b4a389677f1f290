#include "hosts/host_table.h"

#include <algorithm>

namespace hw::hosts {

std::optional<std::size_t> HostTable::Locked::find(std::string_view mac) const {
  if (mac.empty()) return std::nullopt;
  // Only a loaded file can hold a MAC twice; the first of them wins.
  const auto [first, last] = table_.positions_.equal_range(mac);
  if (first == last) return std::nullopt;
  return *std::min_element(first, last);
}

std::size_t HostTable::Locked::append(tentry entry) {
  table_.entries_.push_back(std::move(entry));
  const std::size_t position = table_.entries_.size() - 1;
  table_.index(position);
  return position;
}

void HostTable::Locked::erase_mac(std::size_t position) {
  tentry& entry = table_.entries_.at(position);
  if (entry.MAC.empty()) return;
  const auto [first, last] = table_.positions_.equal_range(std::string_view(entry.MAC));
  const auto it = std::find(first, last, position);
  if (it != last) table_.positions_.erase(it);
  entry.MAC.clear();
}

void HostTable::Locked::assign(tentries entries) {
  table_.positions_.clear();
  table_.entries_ = std::move(entries);
  table_.positions_.reserve(table_.entries_.size());
  for (std::size_t i = 0; i < table_.entries_.size(); ++i) table_.index(i);
}

void HostTable::index(std::size_t position) {
  if (entries_[position].MAC.empty()) return;
  positions_.insert(static_cast<std::uint32_t>(position));
}

}  // namespace hw::hosts
