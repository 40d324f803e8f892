#pragma once
// The one way the application quits, whoever asks (the quit item, a signal,
// logout, a relaunch, the end of a smoke run). quit() closes any open sheet,
// gives the statistics a bounded chance to be sent, then asks to terminate on
// the next loop turn; the termination answer stops a busy or stopping cast
// first, gives the statistics a second bounded chance and waits a moment.
#include <functional>
#include <memory>

#include "base/main_queue.h"

namespace pelorin::app {

// What the quit needs of the session model.
class QuitSession {
 public:
  virtual ~QuitSession() = default;
  virtual bool busy() const = 0;
  virtual bool stopping() const = 0;
  // Stops the session; `done` runs on the main queue once it has ended.
  virtual void stop(std::function<void()> done) = 0;
};

// The statistics flush. flush() calls `done` on the main queue when it has
// ended and returns a call that cancels it (ignored once it has ended).
class StatisticsFlush {
 public:
  virtual ~StatisticsFlush() = default;
  virtual std::function<void()> flush(std::function<void()> done) = 0;
};

// The application around the quit.
class QuitShell {
 public:
  virtual ~QuitShell() = default;
  // Whether a window of ours shows a sheet.
  virtual bool sheetOpen() const = 0;
  // Synchronous: every open sheet is gone when this returns.
  virtual void dismissSheets() = 0;
  // The quit has begun: another copy may start from now on.
  virtual void quitStarted() = 0;
  // Ends the event loop with this status.
  virtual void exit(int status) = 0;
};

class OrderlyQuit {
 public:
  static constexpr base::Duration kFlushLimit = std::chrono::milliseconds(1500);
  static constexpr base::Duration kAfterSheet = std::chrono::milliseconds(450);
  static constexpr base::Duration kAfterStop = std::chrono::milliseconds(300);

  OrderlyQuit(base::MainQueue& queue, StatisticsFlush& flush, QuitShell& shell);
  ~OrderlyQuit();

  // Handed again each time the main window shows; null until then.
  void setSession(QuitSession* session) { session_ = session; }

  // Returns at once. A quit already under way ignores further requests.
  void quit();
  bool quitting() const { return quitting_; }

 private:
  struct Race;
  void race(bool cancelOnTimeout, std::function<void()> then);
  void terminate();

  base::MainQueue& queue_;
  StatisticsFlush& flush_;
  QuitShell& shell_;
  QuitSession* session_ = nullptr;
  bool quitting_ = false;
  // Tells callbacks that outlive this object to do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pelorin::app
