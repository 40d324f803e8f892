/*
 * Runs the quit as a chain of main-queue callbacks. quit() races a flush against a time limit,
 * then posts terminate(), which exits at once or, with a session busy or stopping, stops it, races
 * a second flush and pauses before exiting. quitting_ is never reset, so the chain starts once,
 * and its callbacks check the shared alive_ flag before they touch the object.
 */
#include "app/orderly_quit.h"

namespace pelorin::app {

struct OrderlyQuit::Race {
  bool over = false;
  base::MainQueue::TimerId limit = 0;
  std::function<void()> cancelFlush;
};

OrderlyQuit::OrderlyQuit(base::MainQueue& queue, StatisticsFlush& flush, QuitShell& shell)
    : queue_(queue), flush_(flush), shell_(shell) {}

OrderlyQuit::~OrderlyQuit() { *alive_ = false; }

void OrderlyQuit::quit() {
  if (quitting_) return;
  quitting_ = true;
  shell_.quitStarted();
  // Asked before the dismissal, after which no sheet is left to find.
  const bool hadSheet = shell_.sheetOpen();
  shell_.dismissSheets();
  race(false, [this, hadSheet] {
    auto next = [this, alive = alive_] {
      if (*alive) queue_.post([this, alive] {
        if (*alive) terminate();
      });
    };
    // With a sheet and a flush that hangs, terminate() comes about 1500 + 450 = 1950 ms after
    // quit().
    if (hadSheet) {
      queue_.postAfter(kAfterSheet, next);
    } else {
      next();
    }
  });
}

void OrderlyQuit::terminate() {
  QuitSession* session = session_;
  if (!session || !(session->busy() || session->stopping())) {
    shell_.exit(0);
    return;
  }
  session->stop([this, alive = alive_] {
    if (!*alive) return;
    race(true, [this, alive] {
      queue_.postAfter(kAfterStop, [this, alive] {
        if (*alive) shell_.exit(0);
      });
    });
  });
}

// The flush against kFlushLimit: `then` runs once, when the first of the two
// ends. The first race lets a slow flush go on; the second cancels it.
void OrderlyQuit::race(bool cancelOnTimeout, std::function<void()> then) {
  auto state = std::make_shared<Race>();
  auto finish = [state, then = std::move(then), cancelOnTimeout, alive = alive_, this](bool timedOut) {
    if (!*alive || state->over) return;
    state->over = true;
    if (timedOut) {
      if (cancelOnTimeout && state->cancelFlush) state->cancelFlush();
    } else {
      queue_.cancel(state->limit);
    }
    state->cancelFlush = nullptr;
    then();
  };
  // Set before the flush starts, so one that ends inside flush() finds the timer to cancel.
  state->limit = queue_.postAfter(kFlushLimit, [finish] { finish(true); });
  auto cancel = flush_.flush([finish] { finish(false); });
  if (!state->over) state->cancelFlush = std::move(cancel);
}

}  // namespace pelorin::app
