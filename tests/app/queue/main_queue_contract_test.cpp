// The main-queue contract, checked alike on every backend: the virtual clock,
// the poll loop and Qt's loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/qt_main_queue.h"
#include "base/poll_main_queue.h"
#include "base/virtual_main_queue.h"

namespace pelorin::app {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::MainQueue;

constexpr Duration kLimit = 20s;  // only reached when something is broken

struct VirtualBackend {
  base::VirtualMainQueue queue;
  // Timers pending: move the clock; otherwise serve real descriptors and posts.
  bool runUntil(const std::function<bool()>& done) {
    for (Duration moved{}; moved < kLimit; moved += 1ms) {
      queue.runUntilIdle();
      if (done()) return true;
      if (queue.pendingTimers() == 0) return queue.runUntil(done, kLimit);
      queue.advance(1ms);
    }
    return false;
  }
};

struct PollBackend {
  base::PollMainQueue queue;
  bool runUntil(const std::function<bool()>& done) { return queue.runUntil(done, kLimit); }
};

QCoreApplication& qtApplication() {
  static int argc = 1;
  static char name[] = "app_queue_tests";
  static char* argv[] = {name, nullptr};
  static auto* application = new QCoreApplication(argc, argv);
  return *application;
}

struct QtBackend {
  QCoreApplication& application = qtApplication();
  QtMainQueue queue;
  bool runUntil(const std::function<bool()>& done) {
    QTimer guard;
    guard.setSingleShot(true);
    bool expired = false;
    QObject::connect(&guard, &QTimer::timeout, [&] { expired = true; });
    guard.start(std::chrono::duration_cast<std::chrono::milliseconds>(kLimit));
    while (!done() && !expired) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
  }
};

template <typename Backend>
class MainQueueContract : public ::testing::Test {
 protected:
  Backend backend;
  MainQueue& queue = backend.queue;
};

using Backends = ::testing::Types<VirtualBackend, PollBackend, QtBackend>;
class BackendNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    if (std::is_same_v<T, VirtualBackend>) return "Virtual";
    if (std::is_same_v<T, PollBackend>) return "Poll";
    return "Qt";
  }
};
TYPED_TEST_SUITE(MainQueueContract, Backends, BackendNames);

struct SocketPair {
  int fd[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

TYPED_TEST(MainQueueContract, PostsFromManyThreadsRunOnTheMainThreadInTheirOrder) {
  constexpr int kThreads = 8, kPosts = 300;
  EXPECT_TRUE(this->queue.isCurrent());
  std::vector<int> next(kThreads, 0);  // touched on the main thread only
  int ran = 0, outOfOrder = 0, elsewhere = 0;
  std::vector<std::thread> threads;
  std::atomic<int> offMain{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (this->queue.isCurrent()) ++offMain;
      for (int i = 0; i < kPosts; ++i) {
        this->queue.post([&, t, i] {
          if (!this->queue.isCurrent()) ++elsewhere;
          if (next[t] != i) ++outOfOrder;
          next[t] = i + 1;
          ++ran;
        });
      }
    });
  }
  EXPECT_TRUE(this->backend.runUntil([&] { return ran == kThreads * kPosts; }));
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(offMain, 0) << "isCurrent() must be false on other threads";
}

TYPED_TEST(MainQueueContract, TimersRunInDueThenCreationOrderAndCancelledOnesNever) {
  auto& queue = this->queue;
  const base::TimePoint start = queue.now();
  std::vector<std::string> fired;
  std::vector<Duration> firedAt;
  auto record = [&](std::string name) {
    return [&, name] {
      fired.push_back(name);
      firedAt.push_back(queue.now() - start);
    };
  };
  MainQueue::TimerId third = 0;
  queue.postAfter(-5ms, record("now"));
  // Wide gaps: a preempted test thread cannot reorder the due times.
  queue.postAfter(200ms, record("late"));
  queue.postAfter(10ms, record("first"));
  queue.postAfter(10ms, [&] {
    record("second")();
    queue.cancel(third);  // due with us, created after us
  });
  third = queue.postAfter(10ms, record("cancelled"));
  auto direct = queue.postAfter(20ms, record("cancelled directly"));
  queue.cancel(direct);
  queue.cancel(0);
  queue.cancel(123456789);

  ASSERT_TRUE(this->backend.runUntil([&] { return fired.size() == 4; }));
  EXPECT_EQ(fired, (std::vector<std::string>{"now", "first", "second", "late"}));
  EXPECT_GE(firedAt[1], 10ms);
  EXPECT_GE(firedAt[3], 200ms);
  // Nothing else is left to fire.
  bool extra = false;
  queue.postAfter(250ms, [&] { extra = true; });
  ASSERT_TRUE(this->backend.runUntil([&] { return extra; }));
  EXPECT_EQ(fired.size(), 4u);
}

TYPED_TEST(MainQueueContract, RepeatingTimerKeepsItsIntervalUntilItCancelsItself) {
  auto& queue = this->queue;
  const base::TimePoint start = queue.now();
  std::vector<Duration> ticks;
  MainQueue::TimerId id = 0;
  id = queue.repeating(15ms, [&] {
    ticks.push_back(queue.now() - start);
    if (ticks.size() == 3) queue.cancel(id);
  });
  ASSERT_TRUE(this->backend.runUntil([&] { return ticks.size() >= 3; }));
  // Waited for from the third tick, not from the start: a loaded machine may
  // run the ticks late, but a fourth would still come before this.
  bool after = false;
  queue.postAfter(60ms, [&] { after = true; });
  ASSERT_TRUE(this->backend.runUntil([&] { return after; }));
  ASSERT_EQ(ticks.size(), 3u);
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_GE(ticks[i], 15ms * static_cast<int>(i + 1)) << i;
}

TYPED_TEST(MainQueueContract, WatchesReportReadinessAndMayChangeFromInsideHandlers) {
  auto& queue = this->queue;
  SocketPair a, b;
  ASSERT_EQ(::write(a.fd[1], "x", 1), 1);
  ASSERT_EQ(::write(b.fd[1], "y", 1), 1);
  int aCalls = 0, bCalls = 0;
  MainQueue::WatchId aWatch = 0, bWatch = 0;
  // Whichever runs first removes both watches: the other must not run.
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
  ASSERT_TRUE(this->backend.runUntil([&] { return aCalls + bCalls > 0; }));
  // Give a wrongly surviving watch a chance to run.
  bool later = false;
  queue.post([&] { queue.post([&] { later = true; }); });
  ASSERT_TRUE(this->backend.runUntil([&] { return later; }));
  EXPECT_EQ(aCalls + bCalls, 1);

  // Paused with 0, then data from another thread, then the peer's hang-up.
  SocketPair c;
  std::string data;
  std::vector<unsigned> seen;
  MainQueue::WatchId cWatch = 0;
  bool cWatched = true;
  cWatch = queue.watch(c.fd[0], 0, [&](unsigned events) {
    seen.push_back(events);
    char buffer[16];
    auto n = ::read(c.fd[0], buffer, sizeof buffer);
    if (n > 0) data.append(buffer, static_cast<std::size_t>(n));
    // A hung-up descriptor stays ready for ever: its owner stops watching it
    // (a queue serving everything ready at an instant would never be idle).
    if (events & MainQueue::kError) {
      queue.unwatch(cWatch);
      cWatched = false;
    }
  });
  ASSERT_EQ(::write(c.fd[1], "held", 4), 4);
  bool served = false;
  queue.post([&] { served = true; });
  ASSERT_TRUE(this->backend.runUntil([&] { return served; }));
  EXPECT_TRUE(seen.empty()) << "a paused watch must stay silent";
  queue.updateWatch(cWatch, MainQueue::kReadable);
  std::thread peer([&] {
    EXPECT_EQ(::write(c.fd[1], "+more", 5), 5);
    ::shutdown(c.fd[1], SHUT_RDWR);
  });
  ASSERT_TRUE(this->backend.runUntil([&] { return data == "held+more" && (seen.back() & MainQueue::kError); }));
  peer.join();
  if (cWatched) queue.unwatch(cWatch);

  // Writable when asked for it alone.
  SocketPair d;
  unsigned writable = 0;
  MainQueue::WatchId dWatch = 0;
  dWatch = queue.watch(d.fd[0], MainQueue::kWritable, [&](unsigned events) {
    writable = events;
    queue.unwatch(dWatch);  // from inside its own handler
  });
  ASSERT_TRUE(this->backend.runUntil([&] { return writable != 0; }));
  EXPECT_EQ(writable, unsigned{MainQueue::kWritable});
}

// What a pending task holds goes with the queue, and may still talk to it as
// it goes: a connection that unwatches its socket, a timer cancelled, a last
// post. None of it runs, and nothing touches freed memory (AddressSanitizer).
TYPED_TEST(MainQueueContract, AQueueDestroyedWithPendingWorkDropsItWhileItIsWhole) {
  struct Held {
    Held(MainQueue& queue, int& ran) : queue(queue), ran(ran) {}
    MainQueue& queue;
    int& ran;
    MainQueue::WatchId watch = 0;
    MainQueue::TimerId timer = 0;
    ~Held() {
      queue.unwatch(watch);
      queue.cancel(timer);
      queue.post([&ran = ran] { ++ran; });
      queue.postAfter(1s, [&ran = ran] { ++ran; });
      queue.unwatch(queue.watch(0, MainQueue::kReadable, [&ran = ran](unsigned) { ++ran; }));
    }
  };
  SocketPair pair;
  int ran = 0;
  {
    auto backend = std::make_unique<TypeParam>();
    MainQueue& queue = backend->queue;
    auto first = std::make_shared<Held>(queue, ran);
    auto second = std::make_shared<Held>(queue, ran);
    first->watch = queue.watch(pair.fd[0], MainQueue::kReadable, [first, &ran](unsigned) { ++ran; });
    first->timer = queue.postAfter(1h, [&ran] { ++ran; });
    second->watch = first->watch;
    second->timer = queue.repeating(1h, [&ran] { ++ran; });
    queue.postAfter(500ms, [first] {});
    queue.repeating(2h, [second] {});
    queue.post([first, second, &ran] { ++ran; });
    first.reset();
    second.reset();
    backend.reset();
  }
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace pelorin::app
