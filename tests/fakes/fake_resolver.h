#pragma once

#include <atomic>
#include <map>
#include <string>

#include "hosts/resolver.h"

namespace hw::fakes {

// Answers reverse lookups from a map and counts them.
class FakeResolver final : public hosts::Resolver {
 public:
  std::optional<hosts::HostEntry> reverse_ipv4(std::string_view ip) const override {
    ++lookups;
    const auto it = names.find(std::string(ip));
    if (it == names.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::string, hosts::HostEntry> names;
  mutable std::atomic<int> lookups = 0;
};

}  // namespace hw::fakes
