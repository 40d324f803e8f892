/*
 * Checks coroutine tasks that run on a main queue, with a virtual clock deciding when sleeps end.
 * spawn starts a task at once and returns a handle, through which a test or another task sees
 * completion, takes the value or error, or cancels. The tests follow results and exceptions up
 * through nested tasks, completions arriving from another thread, several waiters on one handle,
 * and tasks dropped because their owner is gone.
 */
#include "base/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/virtual_main_queue.h"

namespace pelorin::base {
namespace {

using namespace std::chrono_literals;

Task<int> add(int a, int b) { co_return a + b; }

// Takes the string by value so that the coroutine frame owns it across the sleep; a reference to
// the caller's temporary could dangle by the time of the throw.
Task<int> failing(std::string why) {
  co_await sleep(1ms);
  throw std::runtime_error(why);
  co_return 0;
}

TEST(Task, RunsToItsFirstWaitAtOnceAndHandsValuesAndErrorsUp) {
  VirtualMainQueue queue;
  std::vector<std::string> steps;
  // Kept in a named variable because a coroutine lambda's captures live in the closure object, not
  // in the frame, so the closure has to outlive the task.
  auto outer = [&]() -> Task<int> {
    steps.push_back("begin");
    const int sum = co_await add(2, 3);  // no wait: continues at once
    steps.push_back("sum " + std::to_string(sum));
    try {
      co_await failing("boom");
    } catch (const std::runtime_error& error) {
      steps.push_back(std::string("caught ") + error.what());
    }
    co_return sum * 10;
  };
  // Returns when the task first has to wait, which is the sleep inside failing; add has finished
  // by then.
  auto handle = spawn(queue, outer());
  EXPECT_EQ(steps, (std::vector<std::string>{"begin", "sum 5"}));
  EXPECT_FALSE(handle.done());
  // Ends the sleep; the error passes from failing into the catch block, and the task goes on to
  // return 5 * 10.
  queue.advance(1ms);
  ASSERT_TRUE(handle.done());
  EXPECT_EQ(handle.result(), 50);
  EXPECT_EQ(steps.back(), "caught boom");

  auto thrower = spawn(queue, failing("late"));
  queue.advance(1ms);
  ASSERT_TRUE(thrower.done());
  // An uncaught error does not escape from advance. It is kept and thrown when the result is asked
  // for.
  EXPECT_THROW(thrower.result(), std::runtime_error);
}

TEST(Task, SleepsOnTheQueueClock) {
  VirtualMainQueue queue;
  const TimePoint start = queue.now();
  std::vector<Duration> wokeAt;
  auto sleeper = [&]() -> Task<> {
    for (int i = 0; i < 3; ++i) {
      co_await sleep(50ms);
      wokeAt.push_back(queue.now() - start);
    }
  };
  auto handle = spawn(queue, sleeper());
  queue.advance(49ms);
  EXPECT_TRUE(wokeAt.empty());
  // Moves from 49 to 150 ms. Each new sleep counts from the instant of the last wake-up, so all
  // three end on exact multiples of 50 ms within two advances.
  queue.advance(101ms);
  EXPECT_EQ(wokeAt, (std::vector<Duration>{50ms, 100ms, 150ms}));
  EXPECT_TRUE(handle.done());
}

TEST(Task, CancelWakesASleepAtOnceAndEveryLaterWaitThrows) {
  VirtualMainQueue queue;
  std::vector<std::string> steps;
  auto sleeper = [&]() -> Task<> {
    try {
      co_await sleep(10s);
    } catch (const TaskCancelled&) {
      steps.push_back("sleep cancelled");
    }
    try {
      // The callback delivers its value immediately, yet the wait still throws, because
      // cancellation holds for the rest of the task and not just for the sleep it interrupted.
      co_await completion<int>([](auto done) { done(1); });
    } catch (const TaskCancelled&) {
      steps.push_back("wait cancelled");
    }
    co_await sleep(1ms);  // ends the task with TaskCancelled
    steps.push_back("never");
  };
  auto handle = spawn(queue, sleeper());
  handle.cancel();
  // The clock does not move, so the 10 s sleep can end only through the cancellation.
  queue.runUntilIdle();
  EXPECT_EQ(steps, (std::vector<std::string>{"sleep cancelled", "wait cancelled"}));
  // The interrupted sleep must not leave its timer behind.
  EXPECT_EQ(queue.pendingTimers(), 0u);
  ASSERT_TRUE(handle.done());
  EXPECT_THROW(handle.result(), TaskCancelled);
}

TEST(Task, CompletionFromAnotherThreadResumesOnTheMainThread) {
  VirtualMainQueue queue;
  std::thread worker;
  bool resumedOnMain = false;
  auto waiter = [&]() -> Task<std::string> {
    std::string text = co_await completion<std::string>([&](auto done) {
      // The callback is copied into the thread, which may call it after this lambda has returned.
      // The thread object lives outside the coroutine so that the test can join it.
      worker = std::thread([done] { done("from worker"); });
    });
    resumedOnMain = queue.isCurrent();
    co_return text;
  };
  auto handle = spawn(queue, waiter());
  // The value comes from a real thread, so the test waits for it here where advancing the virtual
  // clock would not help.
  ASSERT_TRUE(queue.runUntil([&] { return handle.done(); }));
  worker.join();
  EXPECT_EQ(handle.result(), "from worker");
  EXPECT_TRUE(resumedOnMain);
}

TEST(Task, AllWaitersOfAHandleShareItsOutcome) {
  VirtualMainQueue queue;
  // Captures nothing and takes its flag by value, so all it needs is in its own frame.
  auto slow = [](bool fail) -> Task<int> {
    co_await sleep(50ms);
    if (fail) throw std::runtime_error("shared failure");
    co_return 7;
  };
  for (bool fail : {false, true}) {
    auto shared = spawn(queue, slow(fail));
    std::vector<std::string> outcomes;
    auto waiter = [&]() -> Task<> {
      try {
        outcomes.push_back(std::to_string(co_await shared));
      } catch (const std::runtime_error& error) {
        outcomes.push_back(error.what());
      }
    };
    auto a = spawn(queue, waiter());
    auto b = spawn(queue, waiter());
    // One advance finishes the shared task and resumes both waiters, each with the same value or
    // error.
    queue.advance(50ms);
    const std::string expected = fail ? "shared failure" : "7";
    EXPECT_EQ(outcomes, (std::vector<std::string>{expected, expected}));
    EXPECT_TRUE(a.done() && b.done());
    // Awaiting a finished handle gives its outcome without waiting.
    auto late = spawn(queue, waiter());
    EXPECT_TRUE(late.done());
  }
}

TEST(Task, ATaskWhoseOwnerIsGoneIsDroppedWithoutRunningMoreCode) {
  VirtualMainQueue queue;
  auto owner = std::make_shared<int>(0);
  auto released = std::make_shared<int>(0);
  std::vector<std::string> steps;
  // The parameter is a copy held in the frame, so the use count later tells whether that frame was
  // destroyed.
  auto inner = [&](std::shared_ptr<int> held) -> Task<int> {
    steps.push_back("inner waits");
    co_await sleep(50ms);
    steps.push_back("inner resumed");
    co_return *held;
  };
  auto outer = [&]() -> Task<> {
    try {
      co_await inner(released);
      steps.push_back("outer resumed");
    } catch (...) {
      steps.push_back("outer caught");
    }
  };
  // The task must not keep its owner alive, since the reset below has to release the last
  // reference.
  auto handle = spawn(queue, outer(), owner);
  bool observed = false;
  // Observers and waiters still hear of the end, although the task's own code runs no further.
  handle.onDone([&] { observed = true; });
  std::vector<std::string> waiterSaw;
  auto waiter = [&]() -> Task<> {
    try {
      co_await handle;
    } catch (const TaskCancelled&) {
      waiterSaw.push_back("cancelled");
    }
  };
  auto other = spawn(queue, waiter());

  owner.reset();
  queue.advance(50ms);
  EXPECT_EQ(steps, (std::vector<std::string>{"inner waits"}));
  EXPECT_TRUE(observed);
  // From outside, a dropped task looks like a cancelled one.
  EXPECT_THROW(handle.result(), TaskCancelled);
  EXPECT_EQ(waiterSaw, (std::vector<std::string>{"cancelled"}));
  EXPECT_EQ(released.use_count(), 1);  // the dropped frames released their locals
}

}  // namespace
}  // namespace pelorin::base
