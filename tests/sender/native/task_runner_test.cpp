/*
 * Tests three pieces that run work later: the fake task runner, the real one on a thread of its
 * own, and the alarm built on a task runner. All of them read the fake clock, so a delayed task
 * becomes due only when a test advances it. With the real runner, promises and joins carry results
 * back to the test thread. The alarm tests go back to the fake runner, where advancing the clock
 * runs the due tasks in the same call.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sender/native/streaming/task_runner_impl.h"
#include "sender/native/streaming/testing/fake_clock.h"
#include "sender/native/streaming/testing/fake_task_runner.h"

namespace pelo::streaming {
namespace {

using std::chrono::milliseconds;

TEST(FakeTaskRunnerTest, DelayedTasksRunInDueOrderAtTheirTime) {
  FakeTaskRunner runner;
  std::vector<std::string> ran;
  auto record = [&](std::string name) {
    // The label is made when the task runs, not when it is posted, so it records the clock at that
    // moment. The clock counts microseconds: 10 ms shows as 10000.
    return [&ran, name] { ran.push_back(name + "@" + std::to_string((FakeClock::now() - FakeClock::kStart).count())); };
  };
  runner.PostTaskWithDelay(record("c"), milliseconds(30));
  runner.PostTaskWithDelay(record("a"), milliseconds(10));
  runner.PostTaskWithDelay(record("b"), milliseconds(10));
  // A negative delay counts as due now. It still runs after the task posted without a delay on the
  // next line, as the expected order shows.
  runner.PostTaskWithDelay(record("now"), milliseconds(-5));
  runner.PostTask(record("posted"));
  // A task that posts a delayed task still inside the advanced window.
  runner.PostTaskWithDelay([&] { runner.PostTaskWithDelay(record("chained"), milliseconds(5)); },
                           milliseconds(20));

  EXPECT_EQ(runner.RunTasksUntilIdle(), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"posted@0", "now@0"}));
  // Stops 1 ms short of "c". Tasks a and b share 10 ms and keep their posting order; the task at
  // 20 ms posts "chained" for 25 ms, which this same call must still run.
  runner.AdvanceClock(milliseconds(29));
  EXPECT_EQ(ran, (std::vector<std::string>{"posted@0", "now@0", "a@10000", "b@10000", "chained@25000"}));
  EXPECT_EQ(FakeClock::now() - FakeClock::kStart, milliseconds(29));
  EXPECT_EQ(runner.delayed_task_count(), 1u);
  runner.AdvanceClock(milliseconds(1));
  EXPECT_EQ(ran.back(), "c@30000");
}

// A session thread: RunUntilStopped on its own thread with the fake clock.
class RunnerThread {
 public:
  explicit RunnerThread(Clock::duration idle = TaskRunnerImpl::kDefaultIdleWait)
      : runner(&FakeClock::now, idle), thread([this] { runner.RunUntilStopped(); }) {}
  ~RunnerThread() {
    // The stop request has to come before the join, since the thread returns only once the runner
    // stops.
    runner.RequestStopSoon();
    thread.join();
  }
  // Must stay above the thread: members are built in this order, and the thread uses the runner as
  // soon as it starts.
  TaskRunnerImpl runner;
  std::thread thread;
};

TEST(TaskRunnerImplTest, RunsPostedTasksInOrderOnItsThread) {
  FakeClock::Reset();
  RunnerThread session;
  std::vector<int> order;
  std::promise<void> done;
  bool on_runner = false;
  for (int i = 0; i < 100; ++i) session.runner.PostTask([&order, i] { order.push_back(i); });
  // Posted last, so when its promise is fulfilled the hundred tasks before it have run, and the
  // test thread may read order and on_runner.
  session.runner.PostTask([&] {
    on_runner = session.runner.IsRunningOnTaskRunner();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(on_runner);
  EXPECT_FALSE(session.runner.IsRunningOnTaskRunner());
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(TaskRunnerImplTest, DelayedTaskWaitsForItsTimeOnTheRunnersClock) {
  FakeClock::Reset();
  // A short idle wait makes the runner look at the fake clock again soon after the test has moved
  // it.
  RunnerThread session(milliseconds(1));
  std::atomic<bool> ran{false};
  std::promise<Clock::time_point> ran_at;
  session.runner.PostTaskWithDelay([&] {
    ran = true;
    ran_at.set_value(FakeClock::now());
  }, milliseconds(500));
  // The runner wakes every idle wait; the fake clock has not moved, so the
  // task stays put however often it looks.
  std::promise<void> probe;
  // A delayed task that is due at once: when it has run, the runner has looked at its delayed
  // tasks and left the 500 ms one alone.
  session.runner.PostTaskWithDelay([&] { probe.set_value(); }, milliseconds(0));
  probe.get_future().wait();
  EXPECT_FALSE(ran);
  // 499 ms is one short of the due time; the further 1 ms below makes it exactly 500.
  FakeClock::Advance(milliseconds(499));
  std::promise<void> probe2;
  session.runner.PostTask([&] { probe2.set_value(); });
  probe2.get_future().wait();
  EXPECT_FALSE(ran);
  FakeClock::Advance(milliseconds(1));
  auto future = ran_at.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), FakeClock::kStart + milliseconds(500));
}

TEST(TaskRunnerImplTest, WithdrawnDelayedTaskNeverRuns) {
  FakeClock::Reset();
  RunnerThread session(milliseconds(1));
  std::atomic<bool> withdrawn_ran{false};
  std::promise<void> kept;
  const TaskRunner::DelayedTaskId id =
      session.runner.PostCancelableTaskWithDelay([&] { withdrawn_ran = true; }, milliseconds(10));
  session.runner.CancelDelayedTask(id);
  session.runner.CancelDelayedTask(id);  // twice: nothing more happens
  session.runner.CancelDelayedTask({});  // no task
  // Shares the withdrawn task's due time, so waiting for this one gives the other its chance to
  // run by mistake.
  session.runner.PostTaskWithDelay([&] { kept.set_value(); }, milliseconds(10));
  FakeClock::Advance(milliseconds(10));
  ASSERT_EQ(kept.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(withdrawn_ran);
}

TEST(TaskRunnerImplTest, StopFinishesEarlierTasksAndDropsTheRest) {
  FakeClock::Reset();
  // No thread yet: everything is queued before the run starts, which makes the order of tasks and
  // stop request certain.
  TaskRunnerImpl runner(&FakeClock::now);
  EXPECT_EQ(runner.idle_wait(), milliseconds(100));
  std::vector<std::string> ran;
  auto flag = std::make_shared<int>(0);
  runner.PostTask([&] { ran.push_back("first"); });
  runner.PostTask([&] { ran.push_back("second"); });
  runner.PostTaskWithDelay([&] { ran.push_back("delayed"); }, std::chrono::seconds(1));
  runner.RequestStopSoon();
  runner.PostTask([&, flag] { ran.push_back("after stop"); });
  // Once the test drops its own pointer, the copy captured by the task posted after the stop is
  // the only owner. The weak pointer then tells whether that task was released while the runner
  // still exists.
  std::weak_ptr<int> watched = flag;
  flag.reset();
  FakeClock::Advance(milliseconds(5));
  std::thread thread([&] { runner.RunUntilStopped(); });
  thread.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  // What never ran was released, not kept.
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace pelo::streaming

#include "sender/native/streaming/alarm.h"

namespace pelo::streaming {
namespace {

TEST(AlarmTest, OnlyTheLatestScheduleFiresAndCancelStopsIt) {
  FakeTaskRunner runner;
  std::vector<Clock::duration> fired;
  auto record = [&] { fired.push_back(FakeClock::now() - FakeClock::kStart); };
  {
    Alarm alarm(&FakeClock::now, runner);
    alarm.ScheduleFromNow(record, milliseconds(100));
    // Replaces the schedule at 100 ms. Advancing to 200 ms passes both times, yet only 50 ms may
    // be recorded.
    alarm.ScheduleFromNow(record, milliseconds(50));  // moved earlier
    runner.AdvanceClock(milliseconds(200));
    EXPECT_EQ(fired, (std::vector<Clock::duration>{milliseconds(50)}));
    EXPECT_FALSE(alarm.is_scheduled());

    alarm.ScheduleFromNow(record, milliseconds(10));
    alarm.ScheduleFromNow(record, milliseconds(30));  // moved later
    // The clock stood at 200 ms, so the surviving schedule fires at 230 ms and the replaced one at
    // 210 ms does not.
    runner.AdvanceClock(milliseconds(100));
    EXPECT_EQ(fired.back(), milliseconds(230));
    EXPECT_EQ(fired.size(), 2u);

    alarm.ScheduleFromNow(record, milliseconds(10));
    alarm.Cancel();
    runner.AdvanceClock(milliseconds(100));
    EXPECT_EQ(fired.size(), 2u);

    // A task that re-arms its own alarm; a time in the past fires at once.
    alarm.Schedule([&] {
      record();
      // The clock is at 400 ms and this is the third firing, so the alarm is armed once more for
      // 405 ms. That run calls record alone, which ends the chain.
      if (fired.size() < 4) alarm.ScheduleFromNow(record, milliseconds(5));
    }, FakeClock::now() - milliseconds(1));
    runner.RunTasksUntilIdle();
    runner.AdvanceClock(milliseconds(5));
    EXPECT_EQ(fired, (std::vector<Clock::duration>{milliseconds(50), milliseconds(230),
                                                   milliseconds(400), milliseconds(405)}));
    alarm.ScheduleFromNow(record, milliseconds(10));
  }
  // Destroyed while scheduled: the queued task finds nothing.
  runner.AdvanceClock(milliseconds(100));
  EXPECT_EQ(fired.size(), 4u);
}

TEST(AlarmTest, MovedOrCancelledAlarmLeavesNoTaskToWakeFor) {
  FakeTaskRunner runner;
  int fired = 0;
  {
    Alarm alarm(&FakeClock::now, runner);
    alarm.ScheduleFromNow([&] { ++fired; }, milliseconds(100));
    alarm.ScheduleFromNow([&] { ++fired; }, milliseconds(50));
    alarm.ScheduleFromNow([&] { ++fired; }, milliseconds(200));
    // Adds 10 where the others add 1, so the final value tells which task ran: exactly 10 means
    // only this one did.
    alarm.ScheduleFromNow([&] { fired += 10; }, milliseconds(200));  // same time, new task
    // Each new schedule withdraws the previous delayed task; four schedules must not leave four
    // wake-ups in the runner.
    EXPECT_EQ(runner.delayed_task_count(), 1u);
    EXPECT_EQ(runner.NextDelayedTaskDue(), FakeClock::now() + milliseconds(200));
    runner.AdvanceClock(milliseconds(200));
    EXPECT_EQ(fired, 10);
    alarm.ScheduleFromNow([&] { ++fired; }, milliseconds(10));
    alarm.Cancel();
    EXPECT_EQ(runner.delayed_task_count(), 0u);
    // Left armed on purpose: the end of the scope destroys the alarm, which must take its task out
    // of the runner too.
    alarm.ScheduleFromNow([&] { ++fired; }, milliseconds(10));
  }
  EXPECT_EQ(runner.delayed_task_count(), 0u);
  runner.AdvanceClock(milliseconds(100));
  EXPECT_EQ(fired, 10);
}

}  // namespace
}  // namespace pelo::streaming
