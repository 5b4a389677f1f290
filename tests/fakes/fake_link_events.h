#pragma once

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/link_events.h"

namespace hw::fakes {

// Link events the test raises itself; with fail set, the subscription is refused as a socket
// that cannot be opened is.
class FakeLinkEvents final : public platform::LinkEvents {
 public:
  void Subscribe(Handler on_change) override {
    if (fail) throw std::system_error(EACCES, std::generic_category(), "netlink socket");
    std::scoped_lock lock(mutex_);
    handler_ = std::move(on_change);
    ++subscriptions;
  }
  void Unsubscribe() override {
    std::scoped_lock lock(mutex_);
    handler_ = nullptr;
  }

  // Hands the change to the subscriber, on the calling thread; false when there is none.
  bool raise(const std::string& name, bool up) {
    std::scoped_lock lock(mutex_);
    if (!handler_) return false;
    handler_({name, up});
    return true;
  }
  bool subscribed() const {
    std::scoped_lock lock(mutex_);
    return handler_ != nullptr;
  }

  bool fail = false;
  int subscriptions = 0;

 private:
  mutable std::mutex mutex_;
  Handler handler_;
};

}  // namespace hw::fakes
