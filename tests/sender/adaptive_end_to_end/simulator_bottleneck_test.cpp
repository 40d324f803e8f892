// The receiver simulator's bottleneck, which the capped-link recording uses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/cast_receiver_simulator.h"

namespace pelorin::testing {
namespace {

using namespace std::chrono_literals;

// 20 datagrams of 10 ms each at 1 Mbit/s, sent at once into a queue of
// 50 ms: the first ones get through (they are no RTP, so they count as
// malformed once delivered), the tail is lost, and nothing goes missing.
TEST(SimulatorBottleneckTest, QueueBeyondItsLimitLosesTheTail) {
  CastReceiverSimulator receiver;
  receiver.setCapacity(1'000'000, 50ms);
  const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sender, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(receiver.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::vector<std::uint8_t> datagram(1250, 0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }
  close(sender);

  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (receiver.malformedDatagrams() + receiver.datagramsLostInQueue() < 20 &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(receiver.malformedDatagrams() + receiver.datagramsLostInQueue(), 20u);
  EXPECT_GE(receiver.malformedDatagrams(), 6u);  // 50 ms of queue and the one on the line
  EXPECT_GE(receiver.datagramsLostInQueue(), 1u);
}

}  // namespace
}  // namespace pelorin::testing
