#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "frames/tentry.h"

namespace hw::fakes {

// Records every post; can be told to refuse posts or to fail with an exception.
class FakeEventPoster final : public frames::EventPoster {
 public:
  struct Post {
    std::uint32_t message;
    frames::tentry record;
  };

  bool post(std::uint32_t message, std::unique_ptr<frames::tentry> record) override {
    if (!failure.empty()) throw std::runtime_error(failure);
    if (refuse) return false;
    std::scoped_lock lock(mutex_);
    posts_.push_back({message, *record});
    return true;
  }

  std::vector<Post> posts() const {
    std::scoped_lock lock(mutex_);
    return posts_;
  }

  void clear() {
    std::scoped_lock lock(mutex_);
    posts_.clear();
  }

  bool refuse = false;
  std::string failure;  // when set, post() throws with this message

 private:
  mutable std::mutex mutex_;
  std::vector<Post> posts_;
};

}  // namespace hw::fakes
