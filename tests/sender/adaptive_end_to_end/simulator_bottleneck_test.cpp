// The receiver simulator's bottleneck, which the capped-link recording uses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "support/cast_receiver_simulator.h"

namespace pelorin::testing {
namespace {

using namespace std::chrono_literals;

// 20 datagrams of 10 ms each at 1 Mbit/s, arriving at one instant into a
// queue of 50 ms: the one on the line and the five behind it get through
// (they are no RTP, so they count as malformed once delivered), each when
// its turn on the link ends, and the tail is lost. The simulator reads a
// clock that stands still until the test moves it, so how fast the sends
// and the receive thread run decides nothing.
TEST(SimulatorBottleneckTest, QueueBeyondItsLimitLosesTheTail) {
  std::atomic<std::int64_t> now_us{1'000'000};
  CastReceiverSimulator receiver;
  receiver.useClock([&] { return std::chrono::steady_clock::time_point(std::chrono::microseconds(now_us.load())); });
  const auto advance = [&](std::chrono::milliseconds by) {
    now_us += std::chrono::microseconds(by).count();
    receiver.runDue();
  };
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

  ASSERT_TRUE(receiver.waitForDatagrams(20));
  receiver.runDue();
  EXPECT_EQ(receiver.datagramsLostInQueue(), 14u);
  EXPECT_EQ(receiver.malformedDatagrams(), 0u);  // the first is still on the line
  advance(9ms);
  EXPECT_EQ(receiver.malformedDatagrams(), 0u);
  advance(1ms);
  EXPECT_EQ(receiver.malformedDatagrams(), 1u);
  advance(40ms);
  EXPECT_EQ(receiver.malformedDatagrams(), 5u);
  advance(10ms);
  EXPECT_EQ(receiver.malformedDatagrams(), 6u);
  advance(100ms);
  EXPECT_EQ(receiver.malformedDatagrams() + receiver.datagramsLostInQueue(), 20u);
}

}  // namespace
}  // namespace pelorin::testing
