#include "platform/dnssd/avahi/daemon_sockets.h"

#include <sys/socket.h>

namespace pelorin::dnssd {

void DaemonSockets::add(int fd) {
  std::lock_guard lock(mutex_);
  fds_.insert(fd);
  if (cut_) shutdown(fd, SHUT_RDWR);
}

void DaemonSockets::remove(int fd) {
  std::lock_guard lock(mutex_);
  if (auto entry = fds_.find(fd); entry != fds_.end()) fds_.erase(entry);
}

void DaemonSockets::cut() {
  std::lock_guard lock(mutex_);
  cut_ = true;
  // Shutting down wakes a call blocked on the socket; unlike closing, it
  // leaves the descriptor to its owner.
  for (int fd : fds_) shutdown(fd, SHUT_RDWR);
}

}  // namespace pelorin::dnssd
