/*
 * Sends three real signals to the test process and checks that the pipe delivers them on the queue
 * in the order sent, then that destroying it restores the default SIGTERM handling.
 */
#include "app/signal_pipe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "base/virtual_main_queue.h"

namespace pelorin::app {
namespace {

using namespace std::chrono_literals;

TEST(SignalPipe, TermIntAndHupReachTheMainQueueInOrder) {
  base::VirtualMainQueue queue;
  std::vector<int> received;
  {
    SignalPipe pipe(queue, [&](int signal) {
      EXPECT_TRUE(queue.isCurrent());
      received.push_back(signal);
    });
    // By default each of these signals would end the test program, so the pipe must already exist.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(queue.runUntil([&] { return received.size() == 3; }, 20s));
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
  }
  // Gone with the pipe: the handlers before it are back.
  struct sigaction current {};
  ::sigaction(SIGTERM, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace pelorin::app
