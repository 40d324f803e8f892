/*
 * Turns termination signals into ordinary calls on the queue. The handler writes the signal's
 * number to a non-blocking pipe, and the queue's watch reads the bytes and hands each to onSignal.
 * The write end is a global because a signal handler gets no object pointer.
 */
#include "app/signal_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace pelorin::app {
namespace {

constexpr std::array kSignals = {SIGTERM, SIGINT, SIGHUP};
volatile std::sig_atomic_t writeEnd = -1;
struct sigaction previous[kSignals.size()];

extern "C" void writeSignalByte(int signal) {
  // write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  // The byte says which signal came; a full pipe already holds a wake-up.
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] auto written = ::write(writeEnd, &byte, 1);
  errno = saved;
}

}  // namespace

SignalPipe::SignalPipe(base::MainQueue& queue, std::function<void(int)> onSignal)
    : queue_(queue), onSignal_(std::move(onSignal)) {
  if (writeEnd != -1) throw std::logic_error("one signal pipe per process");
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  writeEnd = fds_[1];
  watch_ = queue_.watch(fds_[0], base::MainQueue::kReadable, [this](unsigned) {
    unsigned char bytes[16];
    ssize_t n;
    // Reads until the pipe is empty: SIGTERM and SIGINT both waiting give two calls in one
    // wake-up.
    while ((n = ::read(fds_[0], bytes, sizeof bytes)) > 0) {
      for (ssize_t i = 0; i < n; ++i) onSignal_(bytes[i]);
    }
  });
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = &writeSignalByte;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(kSignals[i], &action, &previous[i]);
  }
}

SignalPipe::~SignalPipe() {
  // The handlers go back first, so a later signal cannot make ours write to a closed descriptor.
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  queue_.unwatch(watch_);
  writeEnd = -1;
  ::close(fds_[0]);
  ::close(fds_[1]);
}

}  // namespace pelorin::app
