#include "platform/dnssd/avahi/avahi_owner_thread.h"

#include <pthread.h>

#include <thread>

#include "base/poll_main_queue.h"

namespace pelorin::dnssd {

struct AvahiOwnerThread::State {
  base::PollMainQueue queue;
  std::thread thread;
};

AvahiOwnerThread::AvahiOwnerThread() : state_(std::make_unique<State>()) {
  state_->thread = std::thread([state = state_.get()] {
    pthread_setname_np(pthread_self(), "pelorin.avahi");
    state->queue.run();
  });
}

AvahiOwnerThread::~AvahiOwnerThread() {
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

bool AvahiOwnerThread::isCurrent() const { return state_->queue.isCurrent(); }

}  // namespace pelorin::dnssd
