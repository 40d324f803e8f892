#include "base/serial_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::base {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, ThreadIsNamedAfterTheEndOfTheLabel) {
  struct Case {
    std::string label, name;
  };
  for (const Case& c : std::vector<Case>{{"app.pelorin.capture", "pelorin.capture"},
                                         {"app.pelorin.rtp.read", "elorin.rtp.read"},
                                         {"short", "short"}}) {
    SerialQueue queue(c.label);
    EXPECT_EQ(queue.label(), c.label);
    char name[16] = {};
    bool current = false;
    queue.sync([&] {
      pthread_getname_np(pthread_self(), name, sizeof name);
      current = queue.isCurrent();
    });
    EXPECT_EQ(std::string(name), c.name);
    EXPECT_TRUE(current);
    EXPECT_FALSE(queue.isCurrent());
  }
}

TEST(SerialQueue, RunsTasksOneAtATimeInOrderFromManyThreads) {
  std::vector<int> seen[4];  // only touched on the queue
  std::atomic<int> running{0};
  bool overlapped = false;
  SerialQueue queue("app.pelorin.test");
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        queue.async([&, t, i] {
          if (running.fetch_add(1) != 0) overlapped = true;
          seen[t].push_back(i);
          running.fetch_sub(1);
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  queue.waitUntilIdle();
  queue.sync([&] {
    EXPECT_FALSE(overlapped);
    for (const auto& list : seen) {
      ASSERT_EQ(list.size(), 200u);
      for (int i = 0; i < 200; ++i) EXPECT_EQ(list[i], i);
    }
  });
}

TEST(SerialQueue, DelayedTasksRunByDueTimeAfterWorkPostedNow) {
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> last;
  auto add = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      order.push_back(name);
    };
  };
  SerialQueue queue("app.pelorin.test");  // destroyed first: its tasks use the above
  // Created first but due last, far enough apart that a preempted test
  // thread cannot reorder the due times.
  queue.asyncAfter(500ms, [&] {
    add("500ms")();
    last.set_value();
  });
  queue.asyncAfter(-1ms, add("negative"));  // counts as now
  queue.asyncAfter(1ms, add("1ms-a"));
  queue.asyncAfter(1ms, add("1ms-b"));
  queue.async(add("now"));
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 5u);
  // Work posted now may pass the delayed tasks that fell due meanwhile.
  std::erase(order, "now");
  EXPECT_EQ(order, (std::vector<std::string>{"negative", "1ms-a", "1ms-b", "500ms"}));
}

TEST(SerialQueue, WaitUntilIdleCoversWorkQueuedByTasks) {
  int steps = 0;  // only touched on the queue, read after the barrier
  SerialQueue queue("app.pelorin.test");
  queue.async([&] {
    ++steps;
    queue.async([&] {
      ++steps;
      queue.asyncAfter(0ms, [&] { ++steps; });
    });
  });
  queue.asyncAfter(1h, [&] { steps = -100; });  // not due: ignored
  queue.waitUntilIdle();
  EXPECT_EQ(steps, 3);
}

TEST(SerialQueue, VirtualClockRunsDelayedTasksOnlyAsTheTestMovesIt) {
  std::vector<std::pair<std::string, Duration>> seen;  // name, clock when run
  SerialQueue queue("app.pelorin.test", SerialQueue::VirtualClock{});
  const TimePoint start = queue.now();
  auto add = [&](std::string name) {
    return [&, name] { seen.emplace_back(name, queue.now() - start); };
  };
  queue.asyncAfter(2s, add("2s"));
  queue.asyncAfter(500ms, [&] {
    add("500ms")();
    queue.asyncAfter(1s, add("500ms+1s"));  // due on the way: runs in the same advance
  });
  queue.asyncAfter(0ms, add("0"));
  queue.waitUntilIdle();
  queue.sync([&] { EXPECT_EQ(seen.size(), 1u); });  // only what is due now

  queue.advanceClock(499ms);
  queue.sync([&] { EXPECT_EQ(seen.size(), 1u); });
  queue.advanceClock(1600ms);  // to 2.099 s
  EXPECT_EQ(queue.now() - start, 2099ms);
  queue.sync([&] {
    using Seen = std::vector<std::pair<std::string, Duration>>;
    EXPECT_EQ(seen, (Seen{{"0", 0ms}, {"500ms", 500ms}, {"500ms+1s", 1500ms}, {"2s", 2000ms}}));
  });
}

// True when the thread is blocked (state S in /proc), e.g. joining.
bool sleeping(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

TEST(SerialQueue, DestructionRunsQueuedWorkAndDropsTheRest) {
  std::atomic<int> ran{0};
  std::atomic<bool> lateRan{false}, delayedRan{false}, destroying{false};
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::thread opener;
  {
    SerialQueue queue("app.pelorin.test");
    queue.async([opened] { opened.wait(); });  // holds the queue while it is destroyed
    for (int i = 0; i < 10; ++i) {
      queue.async([&] {
        ++ran;
        queue.async([&] { lateRan = true; });  // posted during shutdown
      });
    }
    queue.asyncAfter(1h, [&] { delayedRan = true; });
    opener = std::thread([&, destroyer = ::gettid()] {
      // Opens once the destroying thread sleeps in the destructor below.
      while (!destroying) std::this_thread::yield();
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (!sleeping(destroyer) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
      gate.set_value();
    });
    destroying = true;
  }
  opener.join();
  EXPECT_EQ(ran, 10);
  EXPECT_FALSE(lateRan);
  EXPECT_FALSE(delayedRan);
}

// The thread waits for its first delayed task while the destructor takes
// that task as it falls due: the wait must not read the task's deadline from
// the task once it is gone (the sanitizers see it when it does).
TEST(SerialQueue, DestroyedJustAsADelayedTaskFallsDue) {
  for (int i = 0; i < 300; ++i) {
    std::atomic<int> ran{0};
    {
      SerialQueue queue("app.pelorin.test");
      queue.asyncAfter(2ms, [&] { ++ran; });
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_LE(ran, 1);
  }
}

TEST(SerialQueue, MayBeDestroyedByItsOwnTask) {
  auto queue = std::make_unique<SerialQueue>("app.pelorin.test");
  std::promise<void> destroyed;
  SerialQueue* raw = queue.get();
  raw->async([&queue, &destroyed] {
    queue.reset();
    destroyed.set_value();
  });
  ASSERT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(queue, nullptr);
}

}  // namespace
}  // namespace pelorin::base
