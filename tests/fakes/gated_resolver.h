/*
 * Answers reverse lookups from names, blocking each one whose address is in held until release
 * removes it, then sleeping for delay. asked counts lookups as they begin, before any wait.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "hosts/resolver.h"

namespace hw::fakes {

// Answers from a map; the addresses in `held` wait until released, and every answer takes
// `delay`. Counts what it was asked.
class GatedResolver final : public hosts::Resolver {
 public:
  std::optional<hosts::HostEntry> reverse_ipv4(std::string_view ip) const override {
    std::unique_lock lock(mutex_);
    ++asked;
    // The wait rechecks held under mutex_, so release erases under the same lock before notifying,
    // and no wakeup is lost.
    released_.wait(lock, [&] { return !held.contains(std::string(ip)); });
    const auto pause = delay;
    // Unlocking before the sleep lets other lookups and release go on during the delay.
    lock.unlock();
    std::this_thread::sleep_for(pause);
    const auto it = names.find(std::string(ip));
    if (it == names.end()) return std::nullopt;
    // Each answer carries only the name from the map.
    return hosts::HostEntry{it->second, {}};
  }
  void release(const std::string& ip) {
    {
      std::scoped_lock lock(mutex_);
      held.erase(ip);
    }
    released_.notify_all();
  }

  std::map<std::string, std::string> names = {{"10.0.0.1", "one.lan"}, {"10.0.0.2", "two.lan"}};
  std::set<std::string> held;
  std::chrono::milliseconds delay{0};
  mutable std::atomic<int> asked = 0;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
};

}  // namespace hw::fakes
