#pragma once

#include <functional>
#include <memory>
#include <string>

namespace hw::platform {

// An Ethernet interface gained or lost its connection: carrier and administrative state
// together (IFF_UP and IFF_RUNNING).
struct LinkChange {
  std::string interface_name;
  bool up = false;
};

// A subscription to the kernel's link events (rtnetlink, RTMGRP_LINK). Only Ethernet
// interfaces other than loopback count, and each transition is reported once: the messages the
// kernel sends for an address, a flag or new statistics change nothing. An interface removed
// while up is reported down. Subscribe and Unsubscribe on one thread.
class LinkEvents {
 public:
  using Handler = std::function<void(const LinkChange& change)>;

  virtual ~LinkEvents() = default;
  // Learns the interfaces' current states, then hands each later transition to on_change, on a
  // thread of the subscription's own, in the order they happened. Throws std::system_error
  // naming the step when the subscription cannot be made; nothing stays open then.
  virtual void Subscribe(Handler on_change) = 0;
  // Ends the subscription and waits until on_change is not running. Idempotent.
  virtual void Unsubscribe() = 0;
};

std::unique_ptr<LinkEvents> make_link_events();

}  // namespace hw::platform
