#pragma once

#include <chrono>
#include <thread>

namespace hw::fakes {

// Polls the condition until it holds or the deadline passes; returns whether it held.
template <typename Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds deadline = std::chrono::milliseconds(10'000)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace hw::fakes
