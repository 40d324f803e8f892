#include "platform/dnssd/avahi/avahi_owner_thread.h"

#include <pthread.h>

#include <thread>

#include "base/poll_main_queue.h"
#include "platform/dnssd/avahi/daemon_sockets.h"

namespace pelorin::dnssd {

struct AvahiOwnerThread::State {
  base::PollMainQueue queue;
  DaemonSockets sockets;
  std::thread thread;
};

AvahiOwnerThread::AvahiOwnerThread() : state_(std::make_unique<State>()) {
  state_->thread = std::thread([state = state_.get()] {
    pthread_setname_np(pthread_self(), "pelorin.avahi");
    state->queue.run();
  });
}

AvahiOwnerThread::~AvahiOwnerThread() {
  // The program is quitting: a daemon that stopped answering must not hold
  // it up, once per call left, for D-Bus's 25 s. With the sockets shut down
  // the calls below, and one under way, fail at once.
  state_->sockets.cut();
  // After the work already posted, so every client is freed on its thread.
  state_->queue.post([state = state_.get()] { state->queue.quit(); });
  state_->thread.join();
}

AvahiOwnerThread& AvahiOwnerThread::shared() {
  static AvahiOwnerThread thread;
  return thread;
}

void AvahiOwnerThread::post(std::function<void()> task) { state_->queue.post(std::move(task)); }

base::MainQueue& AvahiOwnerThread::queue() { return state_->queue; }

DaemonSockets& AvahiOwnerThread::sockets() { return state_->sockets; }

bool AvahiOwnerThread::isCurrent() const { return state_->queue.isCurrent(); }

}  // namespace pelorin::dnssd
