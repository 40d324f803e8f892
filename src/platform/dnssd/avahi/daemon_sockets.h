#pragma once
// The sockets through which the Avahi owner thread reaches the daemon (its
// clients' system-bus connections). Quitting shuts them down: a call waiting
// on a daemon that no longer answers (stopped, swamped) then fails at once
// instead of after D-Bus's 25 s, and so does every later one. The daemon
// frees what a client held when its connection goes, so nothing is lost.
#include <mutex>
#include <set>

namespace pelorin::dnssd {

class DaemonSockets {
 public:
  // Any thread. A socket is removed before its connection closes it, so a
  // cut never reaches a descriptor that was closed and reused since.
  void add(int fd);
  void remove(int fd);
  // Shuts down every socket listed, and any added from now on.
  void cut();

 private:
  std::mutex mutex_;
  std::multiset<int> fds_;  // a socket may have a watch per direction
  bool cut_ = false;
};

}  // namespace pelorin::dnssd
