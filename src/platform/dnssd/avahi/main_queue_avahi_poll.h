#pragma once
// Avahi's event-loop interface served by a MainQueue: descriptor watches
// and timeouts become the queue's watches and timers, so every Avahi
// callback runs on the main queue.
#include <avahi-common/watch.h>

#include <memory>

#include "base/main_queue.h"

namespace pelorin::dnssd {

class DaemonSockets;

class MainQueueAvahiPoll {
 public:
  // Every descriptor Avahi watches is listed in `sockets`, if given, while
  // it is watched.
  explicit MainQueueAvahiPoll(base::MainQueue& queue, DaemonSockets* sockets = nullptr);
  // Everything Avahi still holds is released; free the client first.
  ~MainQueueAvahiPoll();
  MainQueueAvahiPoll(const MainQueueAvahiPoll&) = delete;
  MainQueueAvahiPoll& operator=(const MainQueueAvahiPoll&) = delete;

  const AvahiPoll* api() const { return &api_; }

  struct State;

 private:
  AvahiPoll api_{};
  std::unique_ptr<State> state_;
};

}  // namespace pelorin::dnssd
