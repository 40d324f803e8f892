/*
 * Exercises the main queue's timers, descriptor watches and cross-thread posts in two
 * implementations. VirtualMainQueue has a clock that moves when a test calls advance, so those
 * tests compare exact instants, while its descriptors and posts from other threads are real.
 * PollMainQueue runs in real time, so its tests compare only the order that is certain and wait
 * with generous limits. Handlers often cancel timers or remove watches, their own included,
 * through ids captured by reference and filled in once the call that creates them returns.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/poll_main_queue.h"
#include "base/virtual_main_queue.h"

namespace pelorin::base {
namespace {

using namespace std::chrono_literals;
using Fired = std::vector<std::pair<std::string, Duration>>;

// A connected pair of local stream sockets, closed at the end of the test.
struct SocketPair {
  int fd[2];
  // EXPECT and not ASSERT, because ASSERT returns from the enclosing function and cannot be used
  // in a constructor.
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

TEST(VirtualMainQueue, TimersFireInDueThenCreationOrderAtTheirInstants) {
  VirtualMainQueue queue;
  const TimePoint start = queue.now();
  Fired fired;
  // The name is captured by value because the parameter is gone when the timer fires; the queue,
  // the start and the list outlive the callbacks and are captured by reference.
  auto record = [&](std::string name) {
    return [&, name] { fired.emplace_back(name, queue.now() - start); };
  };
  queue.postAfter(30ms, record("a"));
  queue.postAfter(10ms, record("b"));
  queue.postAfter(10ms, record("c"));
  queue.postAfter(-5ms, record("d"));  // negative counts as now
  queue.postAfter(20ms, [&] {
    record("e")();
    // Work added by a timer runs at its instant, before the later timers.
    queue.post(record("e-posted"));
    queue.postAfter(0ms, record("e-timer"));
  });

  // Stops between e at 20 ms and a at 30 ms, so a stays as the one pending timer.
  queue.advance(25ms);
  // Equal due times keep creation order, so b comes before c. Callbacks see the clock at their own
  // due time, not at the 25 ms where advance ends.
  EXPECT_EQ(fired, (Fired{{"d", 0ms}, {"b", 10ms}, {"c", 10ms}, {"e", 20ms}, {"e-posted", 20ms}, {"e-timer", 20ms}}));
  EXPECT_EQ(queue.now() - start, 25ms);
  EXPECT_EQ(queue.pendingTimers(), 1u);

  queue.advance(5ms);
  EXPECT_EQ(fired.back(), (std::pair<std::string, Duration>{"a", 30ms}));
  EXPECT_EQ(queue.now() - start, 30ms);
  EXPECT_EQ(queue.pendingTimers(), 0u);
}

TEST(VirtualMainQueue, CancelledTimersDoNotRun) {
  VirtualMainQueue queue;
  std::vector<std::string> fired;
  // Declared ahead of the callbacks so that the first one can read the ids when it runs; both are
  // assigned before advance starts.
  MainQueue::TimerId later = 0, sameInstant = 0;
  queue.postAfter(10ms, [&] {
    fired.push_back("first");
    queue.cancel(sameInstant);  // due at this very instant, after us
    queue.cancel(later);
  });
  sameInstant = queue.postAfter(10ms, [&] { fired.push_back("same instant"); });
  later = queue.postAfter(50ms, [&] { fired.push_back("later"); });
  auto direct = queue.postAfter(5ms, [&] { fired.push_back("direct"); });
  queue.cancel(direct);
  // Cancelling 0 or an id that was not handed out is harmless.
  queue.cancel(0);
  queue.cancel(987654);

  queue.advance(1s);
  EXPECT_EQ(fired, std::vector<std::string>{"first"});
  queue.cancel(direct);  // already gone: ignored
  EXPECT_EQ(queue.pendingTimers(), 0u);
}

TEST(VirtualMainQueue, RepeatingTimerKeepsItsCadenceUntilItCancelsItself) {
  VirtualMainQueue queue;
  const TimePoint start = queue.now();
  std::vector<Duration> ticks;
  MainQueue::TimerId id = 0;
  // The first tick comes one full period after creation, by when id holds the value the callback
  // needs to cancel itself.
  id = queue.repeating(100ms, [&] {
    ticks.push_back(queue.now() - start);
    if (ticks.size() == 4) queue.cancel(id);
  });
  std::vector<Duration> others;
  // Falls due together with the second tick, showing that a repeating timer does not hold up other
  // timers.
  queue.postAfter(200ms, [&] { others.push_back(queue.now() - start); });

  queue.advance(350ms);
  EXPECT_EQ(ticks, (std::vector<Duration>{100ms, 200ms, 300ms}));
  EXPECT_EQ(others, std::vector<Duration>{200ms});
  // Moves the clock to 10.35 s, room for 103 ticks, yet only the one at 400 ms is added because
  // the fourth tick cancels the timer.
  queue.advance(10s);
  EXPECT_EQ(ticks, (std::vector<Duration>{100ms, 200ms, 300ms, 400ms}));
  EXPECT_EQ(queue.pendingTimers(), 0u);
}

TEST(VirtualMainQueue, WatchesMayBeChangedFromInsideHandlers) {
  VirtualMainQueue queue;
  SocketPair a, b;
  // Both sockets have data before the queue runs, so both handlers are ready at once. Neither
  // reads its byte, so only unwatch can keep the second from running.
  ASSERT_EQ(::write(a.fd[1], "x", 1), 1);
  ASSERT_EQ(::write(b.fd[1], "y", 1), 1);
  int aCalls = 0, bCalls = 0;
  MainQueue::WatchId aWatch = 0, bWatch = 0;
  // Whichever handler runs first removes both watches; the other must not run.
  aWatch = queue.watch(a.fd[0], MainQueue::kReadable, [&](unsigned events) {
    EXPECT_EQ(events, unsigned{MainQueue::kReadable});
    ++aCalls;
    queue.unwatch(aWatch);
    queue.unwatch(bWatch);
  });
  bWatch = queue.watch(b.fd[0], MainQueue::kReadable, [&](unsigned) {
    ++bCalls;
    queue.unwatch(bWatch);
    queue.unwatch(aWatch);
  });
  queue.runUntilIdle();
  // The sum is tested because either handler may go first.
  EXPECT_EQ(aCalls + bCalls, 1);

  // Paused with 0, then writable; the peer's close is reported.
  SocketPair c;
  std::vector<unsigned> seen;
  MainQueue::WatchId cWatch = 0;
  cWatch = queue.watch(c.fd[0], 0, [&](unsigned events) {
    seen.push_back(events);
    // Drops the interest in writing, since an idle socket stays writable and would call the
    // handler again and again.
    queue.updateWatch(cWatch, MainQueue::kReadable);
  });
  // With an interest of 0 the watch stays registered but reports nothing, although the socket is
  // already writable.
  EXPECT_EQ(queue.runUntilIdle(), 0u);
  queue.updateWatch(cWatch, MainQueue::kWritable);
  // The result is not tested here: a timeout leaves seen empty and fails the next assertion.
  queue.runUntil([&] { return !seen.empty(); }, 1s);
  ASSERT_EQ(seen, std::vector<unsigned>{MainQueue::kWritable});
  ::shutdown(c.fd[1], SHUT_RDWR);
  ASSERT_TRUE(queue.runUntil([&] { return seen.size() == 2; }, 5s));
  // Only the readable bit is tested, as other bits may come with it when the peer shuts down.
  EXPECT_TRUE(seen[1] & MainQueue::kReadable);
  char byte;
  // A read of 0 bytes is the end of the stream, so it was the shutdown and not data that woke the
  // handler.
  EXPECT_EQ(::read(c.fd[0], &byte, 1), 0);
  queue.unwatch(cWatch);
}

// Real sockets and other threads are served while the virtual clock stands still.
TEST(VirtualMainQueue, RunUntilServesRealDescriptorsAndPostsWithoutMovingTheClock) {
  VirtualMainQueue queue;
  EXPECT_TRUE(queue.isCurrent());
  SocketPair pair;
  const TimePoint start = queue.now();
  bool timerRan = false;
  // With a delay this short, even the smallest step of the virtual clock would make the timer due.
  queue.postAfter(1ns, [&] { timerRan = true; });
  std::string received;
  bool postedOnMain = false;
  queue.watch(pair.fd[0], MainQueue::kReadable, [&](unsigned) {
    char buffer[16];
    auto n = ::read(pair.fd[0], buffer, sizeof buffer);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
  });
  std::thread peer([&] {
    ASSERT_EQ(::write(pair.fd[1], "ping", 4), 4);
    queue.post([&] { postedOnMain = queue.isCurrent(); });
  });
  // The bytes and the post travel separately and may arrive in either order, so the condition
  // waits for both.
  EXPECT_TRUE(queue.runUntil([&] { return received == "ping" && postedOnMain; }, 10s));
  peer.join();
  EXPECT_FALSE(timerRan);
  EXPECT_EQ(queue.now(), start);
  // A condition that stays false ends the wait at its limit with false.
  EXPECT_FALSE(queue.runUntil([] { return false; }, 1ms));
}

TEST(PollMainQueue, ServesPipesTimersAndPostsFromOtherThreads) {
  PollMainQueue queue;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<std::string> order;
  std::string data;
  MainQueue::WatchId watch = 0;
  watch = queue.watch(fds[0], MainQueue::kReadable, [&](unsigned events) {
    char buffer[16];
    auto n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) data.append(buffer, static_cast<std::size_t>(n));
    // Once the writer has closed its end and the data is drained, read returns 0. The pipe would
    // go on reporting that state, so the watch has to go.
    if (n == 0 || (events & MainQueue::kError)) {
      order.push_back("eof");
      queue.unwatch(watch);  // from inside its own handler
    }
  });
  // Created first but due last; the gap is wide so a preempted test thread
  // cannot reorder the due times.
  queue.postAfter(200ms, [&] { order.push_back("t3"); });
  queue.postAfter(1ms, [&] { order.push_back("t1a"); });
  queue.postAfter(1ms, [&] { order.push_back("t1b"); });
  int ticks = 0;
  MainQueue::TimerId tick = 0;
  tick = queue.repeating(1ms, [&] {
    if (++ticks == 3) queue.cancel(tick);
  });

  std::thread writer([&] {
    // The list is changed on the queue's thread alone, so it needs no lock; the writer thread just
    // posts the closure.
    queue.post([&] { order.push_back(queue.isCurrent() ? "posted on main" : "posted elsewhere"); });
    ASSERT_EQ(::write(fds[1], "hello", 5), 5);
    ::close(fds[1]);
  });
  // Five entries are expected: t1a, t1b, t3, eof and the post. The ticks are counted apart from
  // them.
  bool finished = queue.runUntil(
      [&] { return data == "hello" && ticks == 3 && order.size() == 5; }, 10s);
  // Joined before the assertion, because leaving the test with a joinable std::thread would
  // terminate the program.
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(finished);

  // Timers keep their order among themselves; the post and the end of the
  // pipe interleave with them as the threads run.
  std::vector<std::string> timers;
  for (const auto& name : order) {
    if (name[0] == 't') timers.push_back(name);
  }
  EXPECT_EQ(timers, (std::vector<std::string>{"t1a", "t1b", "t3"}));
  EXPECT_NE(std::find(order.begin(), order.end(), "posted on main"), order.end());
  EXPECT_NE(std::find(order.begin(), order.end(), "eof"), order.end());
  EXPECT_EQ(ticks, 3);
}

TEST(PollMainQueue, QuitFromAnotherThreadEndsRun) {
  PollMainQueue queue;
  std::atomic<bool> ranOnLoop{false};
  std::thread runner([&] {
    // Posted before run starts, so it waits in the queue. The queue was built on the test thread,
    // yet isCurrent has to be true on the thread that calls run.
    queue.post([&] { ranOnLoop = queue.isCurrent(); });
    queue.run();
  });
  // Quit only once the loop has served something, so it is known to be running.
  while (!ranOnLoop) std::this_thread::yield();
  queue.quit();
  // The join returns only after run has, which is what shows that quit worked.
  runner.join();
  EXPECT_TRUE(ranOnLoop);
}

}  // namespace
}  // namespace pelorin::base
