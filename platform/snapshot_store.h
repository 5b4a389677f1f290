#pragma once

#include <memory>
#include <mutex>

namespace hw::platform {

// Holds the current snapshot of a value that is replaced whole, such as the settings. A reader
// keeps the snapshot it got for as long as it needs it and sees only whole old or whole new
// values; a snapshot is never changed once published. Before the first publish it holds a
// default-constructed value. Any thread.
template <typename T>
class SnapshotStore {
 public:
  SnapshotStore() : current_(std::make_shared<const T>()) {}

  std::shared_ptr<const T> get() const {
    std::scoped_lock lock(mutex_);
    return current_;
  }
  void publish(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::scoped_lock lock(mutex_);
    current_ = std::move(next);
  }

 private:
  // Guards current_.
  mutable std::mutex mutex_;
  std::shared_ptr<const T> current_;
};

}  // namespace hw::platform
