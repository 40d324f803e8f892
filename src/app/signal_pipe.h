#pragma once
// SIGTERM, SIGINT and SIGHUP reach the main queue through a pipe: the
// handler only writes one byte, the main queue reads it and calls back.
// One instance per process.
#include <functional>

#include "base/main_queue.h"

namespace pelorin::app {

class SignalPipe {
 public:
  SignalPipe(base::MainQueue& queue, std::function<void(int signal)> onSignal);
  ~SignalPipe();  // restores the previous handlers
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

 private:
  base::MainQueue& queue_;
  std::function<void(int)> onSignal_;
  int fds_[2] = {-1, -1};
  base::MainQueue::WatchId watch_ = 0;
};

}  // namespace pelorin::app
