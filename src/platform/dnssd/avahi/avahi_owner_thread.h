#pragma once
// The one thread that talks to the Avahi daemon. Every Avahi client, browser
// and resolver of the program is made, used and freed there: their calls
// wait on the daemon over D-Bus, and the main thread must never wait on it.
// Others post work here and get copies of the results back on their queue.
#include <functional>
#include <memory>

#include "base/main_queue.h"

namespace pelorin::dnssd {

class DaemonSockets;

class AvahiOwnerThread {
 public:
  // Started at the first use, ended when the program exits.
  static AvahiOwnerThread& shared();

  // Any thread: runs `task` on the owner thread, after what was posted before.
  void post(std::function<void()> task);
  // The owner thread's own queue (its watches and timers serve Avahi's poll
  // interface); only for use from tasks running there.
  base::MainQueue& queue();
  bool isCurrent() const;
  // Where the clients made on this thread list their sockets, so that
  // quitting never waits on the daemon.
  DaemonSockets& sockets();

  ~AvahiOwnerThread();
  AvahiOwnerThread(const AvahiOwnerThread&) = delete;
  AvahiOwnerThread& operator=(const AvahiOwnerThread&) = delete;

 private:
  AvahiOwnerThread();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelorin::dnssd
