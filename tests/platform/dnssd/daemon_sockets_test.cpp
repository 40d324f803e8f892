// Quitting shuts down the sockets listed at that moment and any listed
// later, and never one whose connection has let it go (its descriptor may
// already belong to something else).
#include "platform/dnssd/avahi/daemon_sockets.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pelorin::dnssd {
namespace {

struct Pair {
  int ours = -1, peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    close(ours);
    close(peer);
  }
  // The peer sees the end of the stream once our side is shut down; until
  // then it has nothing to read.
  bool shutDown() const {
    char byte;
    return read(peer, &byte, 1) == 0;
  }
};

TEST(DaemonSocketsTest, CutShutsDownListedAndLaterSocketsOnly) {
  DaemonSockets sockets;
  Pair listed, twice, letGo, later;
  sockets.add(listed.ours);
  // Two watches (reading, writing) on one socket; one goes.
  sockets.add(twice.ours);
  sockets.add(twice.ours);
  sockets.remove(twice.ours);
  sockets.add(letGo.ours);
  sockets.remove(letGo.ours);

  sockets.cut();
  sockets.add(later.ours);

  EXPECT_TRUE(listed.shutDown());
  EXPECT_TRUE(twice.shutDown());
  EXPECT_TRUE(later.shutDown());
  EXPECT_FALSE(letGo.shutDown());
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace pelorin::dnssd
