// The orderly quit on the virtual clock: when the process exits and what it
// waited for on the way.
#include "app/orderly_quit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/virtual_main_queue.h"

namespace pelorin::app {
namespace {

using namespace std::chrono_literals;
using base::Duration;

// A cast session whose stop ends stopTakes later on the virtual clock. Both flags are cleared
// before done is called, so the quit finds an idle session when it goes on.
struct FakeSession final : QuitSession {
  base::MainQueue& queue;
  bool isBusy = false, isStopping = false;
  Duration stopTakes{};
  int stops = 0;
  explicit FakeSession(base::MainQueue& q) : queue(q) {}
  bool busy() const override { return isBusy; }
  bool stopping() const override { return isStopping; }
  void stop(std::function<void()> done) override {
    ++stops;
    queue.postAfter(stopTakes, [this, done] {
      isBusy = isStopping = false;
      done();
    });
  }
};

// A flush that ends after `takes`, or never.
struct FakeFlush final : StatisticsFlush {
  base::MainQueue& queue;
  std::optional<Duration> takes;
  int started = 0, cancelled = 0, finished = 0;
  explicit FakeFlush(base::MainQueue& q) : queue(q) {}
  std::function<void()> flush(std::function<void()> done) override {
    ++started;
    // Shared by the timer and the cancel function, which both outlive this call. Whichever comes
    // first sets it and the other then does nothing, so a flush counts as finished or as
    // cancelled, not as both.
    auto over = std::make_shared<bool>(false);
    // With no duration nothing is posted and done is never called: the flush hangs.
    if (takes) {
      queue.postAfter(*takes, [this, over, done] {
        if (*over) return;
        *over = true;
        ++finished;
        done();
      });
    }
    return [this, over] {
      if (*over) return;
      *over = true;
      ++cancelled;
    };
  }
};

struct FakeShell final : QuitShell {
  base::VirtualMainQueue& queue;
  // Read from the queue member, which must therefore be declared first. Exit times are counted
  // from here.
  base::TimePoint start = queue.now();
  bool sheet = false;
  int dismissals = 0, quitStarts = 0, exits = 0;
  std::optional<Duration> exitedAt;
  explicit FakeShell(base::VirtualMainQueue& q) : queue(q) {}
  bool sheetOpen() const override { return sheet; }
  void dismissSheets() override {
    ++dismissals;
    sheet = false;
  }
  void quitStarted() override { ++quitStarts; }
  // Returns instead of ending the process, so a second exit would be noticed and counted.
  void exit(int status) override {
    EXPECT_EQ(status, 0);
    ++exits;
    exitedAt = queue.now() - start;
  }
};

enum class Model { kNone, kIdle, kBusy, kStopping };

TEST(OrderlyQuit, ExitsWithinItsBoundsOnEveryPath) {
  struct Case {
    std::string name;
    Model model;
    bool sheet;
    std::optional<Duration> flushTakes;  // nothing: hangs
    Duration stopTakes;
    Duration exitAt;
    int stops, flushesStarted, flushesCancelled;
  };
  // A flush is waited for at most 1500 ms, an open sheet adds 450 ms, and a session adds its stop,
  // a second flush and 300 ms. So a sheet with a hanging flush gives 1500 + 450 = 1950 ms, and a
  // busy session with a quick flush 0 + 800 + 0 + 300 = 1100 ms.
  const std::vector<Case> cases = {
      {"no model yet, quick flush", Model::kNone, false, 0ms, 0ms, 0ms, 0, 1, 0},
      {"idle model", Model::kIdle, false, 0ms, 0ms, 0ms, 0, 1, 0},
      {"slow flush is awaited", Model::kIdle, false, 700ms, 0ms, 700ms, 0, 1, 0},
      {"hanging flush is not cancelled", Model::kNone, false, std::nullopt, 0ms, 1500ms, 0, 1, 0},
      {"sheet adds 0.45 s", Model::kIdle, true, 0ms, 0ms, 450ms, 0, 1, 0},
      {"sheet after a hanging flush", Model::kNone, true, std::nullopt, 0ms, 1950ms, 0, 1, 0},
      {"busy: stop, second race, 0.3 s", Model::kBusy, false, 0ms, 800ms, 1100ms, 1, 2, 0},
      {"stopping takes the busy path", Model::kStopping, false, 0ms, 0ms, 300ms, 1, 2, 0},
      // 1.5 first race, 1 s stop, 1.5 second race (cancelled), 0.3.
      {"busy with a hanging flush", Model::kBusy, false, std::nullopt, 1s, 4300ms, 1, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::VirtualMainQueue queue;
    FakeSession session(queue);
    FakeFlush flush(queue);
    FakeShell shell(queue);
    flush.takes = c.flushTakes;
    session.stopTakes = c.stopTakes;
    session.isBusy = c.model == Model::kBusy;
    session.isStopping = c.model == Model::kStopping;
    shell.sheet = c.sheet;
    OrderlyQuit quit(queue, flush, shell);
    // Without a session the quit takes the same path as with an idle one.
    if (c.model != Model::kNone) quit.setSession(&session);

    quit.quit();
    // The sheet is gone when quit() returns.
    EXPECT_EQ(shell.dismissals, 1);
    EXPECT_FALSE(shell.sheet);
    EXPECT_EQ(shell.quitStarts, 1);
    EXPECT_EQ(shell.exits, 0) << "the exit waits at least for the next turn";
    // No exit one millisecond early and one exit on time pin the moment exactly. A due time of 0
    // has no earlier moment to look at, so the queue just runs until idle.
    if (c.exitAt > 0ms) {
      queue.advance(c.exitAt - 1ms);
      EXPECT_EQ(shell.exits, 0) << "exited early";
      queue.advance(1ms);
    } else {
      queue.runUntilIdle();
    }
    EXPECT_EQ(shell.exits, 1);
    EXPECT_EQ(shell.exitedAt, c.exitAt);
    // Ten more seconds let any timer left over run out; none may exit a second time.
    queue.advance(10s);
    EXPECT_EQ(shell.exits, 1);
    EXPECT_EQ(session.stops, c.stops);
    EXPECT_EQ(flush.started, c.flushesStarted);
    EXPECT_EQ(flush.cancelled, c.flushesCancelled);
  }
}

// Quit requests while a quit runs (a second Ctrl+Q, SIGTERM after SIGINT)
// change nothing: one stop, one exit, on the first quit's schedule.
TEST(OrderlyQuit, FurtherRequestsDuringAQuitAreIgnored) {
  base::VirtualMainQueue queue;
  FakeSession session(queue);
  FakeFlush flush(queue);
  FakeShell shell(queue);
  // flush.takes stays unset, so both flushes hang and the quit takes its full 1500 + 1000 + 1500 +
  // 300 = 4300 ms.
  session.isBusy = true;
  session.stopTakes = 1s;
  OrderlyQuit quit(queue, flush, shell);
  quit.setSession(&session);

  quit.quit();
  for (Duration at : {500ms, 1600ms, 2000ms, 2600ms, 3000ms, 3100ms}) {
    // The times count from the start, so only the rest is advanced: 500, 1100, 400, 600, 400 and
    // 100 ms. The requests fall into the first flush (500), the stop (1600, 2000) and the second
    // flush (2600 to 3100).
    queue.advance(at - (queue.now() - shell.start));
    quit.quit();
  }
  queue.advance(10s);
  EXPECT_EQ(session.stops, 1);
  EXPECT_EQ(flush.started, 2);
  EXPECT_EQ(shell.dismissals, 1);
  EXPECT_EQ(shell.exits, 1);
  EXPECT_EQ(shell.exitedAt, 4300ms);
}

// The model handed at each showing of the main window is the one asked.
TEST(OrderlyQuit, AsksTheSessionAsItIsWhenTheQuitTerminates) {
  base::VirtualMainQueue queue;
  FakeSession session(queue);
  FakeFlush flush(queue);
  FakeShell shell(queue);
  flush.takes = 1s;
  OrderlyQuit quit(queue, flush, shell);
  quit.setSession(&session);
  quit.quit();
  queue.advance(500ms);
  session.isBusy = true;  // a cast began while the flush ran
  queue.advance(500ms);
  // The flush ends at 1000 ms and the session is asked then, not when quit() was called, so the
  // cast that began at 500 ms is stopped.
  EXPECT_EQ(session.stops, 1);
  EXPECT_EQ(shell.exits, 0);
  // The stop takes no time, the second flush 1000 ms and the last wait 300 ms, so the exit falls
  // at 2300 ms, before the 3000 ms reached here.
  queue.advance(2s);
  EXPECT_EQ(shell.exits, 1);
}

}  // namespace
}  // namespace pelorin::app
