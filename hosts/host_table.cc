#include "hosts/host_table.h"

#include <algorithm>

namespace hw::hosts {

std::optional<std::size_t> HostTable::Locked::find(std::string_view mac) const {
  if (mac.empty()) return std::nullopt;
  const auto it = table_.positions_.find(std::string(mac));
  if (it == table_.positions_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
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
  const auto it = table_.positions_.find(entry.MAC);
  if (it != table_.positions_.end()) {
    std::erase(it->second, position);
    if (it->second.empty()) table_.positions_.erase(it);
  }
  entry.MAC.clear();
}

void HostTable::Locked::assign(tentries entries) {
  table_.entries_ = std::move(entries);
  table_.positions_.clear();
  for (std::size_t i = 0; i < table_.entries_.size(); ++i) table_.index(i);
}

void HostTable::index(std::size_t position) {
  const std::string& mac = entries_[position].MAC;
  if (mac.empty()) return;
  // Positions only ever grow at the end, so each list stays ascending.
  positions_[mac].push_back(position);
}

}  // namespace hw::hosts
