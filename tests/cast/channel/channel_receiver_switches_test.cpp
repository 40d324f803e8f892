// The fake receiver's switches that the session's failure tests use, as a
// channel sees them: PONGs stop during a session; the TV goes away (its
// connection reset, new ones refused) and comes back.
#include "channel_fixture.h"

namespace pelorin::testing {
namespace {

TEST_F(ChannelTest, ReceiverThatStopsAnsweringPingsFailsTheLiveChannel) {
  startReceiver();
  launchApplication();
  advanceAnswering(10s);
  ASSERT_TRUE(failures.empty());
  const std::size_t pings = sent(FakeCastReceiver::kHeartbeat, "PING").size();
  fake->setAnswerPings(false);
  queue.advance(5s);
  ASSERT_TRUE(waitForSent(FakeCastReceiver::kHeartbeat, "PING", pings + 1));
  queue.advance(5s);
  ASSERT_TRUE(waitForSent(FakeCastReceiver::kHeartbeat, "PING", pings + 2));
  expectFailureAfter(5000ms, {"La Chromecast ne répond plus", Disposition::retry});
}

TEST_F(ChannelTest, ReceiverAwayResetsConnectionsUntilItIsBack) {
  startReceiver();
  launchApplication();
  fake->setReachable(false);
  ASSERT_TRUE(runUntil([&] { return !failures.empty(); }));
  EXPECT_EQ(failures.front().disposition, Disposition::retry);
  const int connections = fake->connections();

  failures.clear();
  makeChannel();
  connect();
  ASSERT_TRUE(runUntil([&] { return !failures.empty(); }));
  EXPECT_EQ(failures.front().disposition, Disposition::retry);
  EXPECT_EQ(fake->connections(), connections + 1);

  fake->setReachable(true);
  failures.clear();
  connected.clear();
  makeChannel();
  connect();
  ASSERT_TRUE(runUntil([&] { return !connected.empty() || !failures.empty(); }));
  EXPECT_EQ(connected, std::vector<std::string>{"t-1"});
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace pelorin::testing
