/*
 * Fills Avahi's table of poll functions with ones that act on a MainQueue. Avahi hands the table
 * back when it asks for a watch or timeout, and its userdata leads to the shared State; the new
 * object keeps that pointer for later updates and its release. State also lists the live objects,
 * so that the destructor can free those Avahi left behind.
 */
#include "platform/dnssd/avahi/main_queue_avahi_poll.h"

#include <sys/time.h>

#include <set>

#include "platform/dnssd/avahi/daemon_sockets.h"

using pelorin::base::MainQueue;

// Avahi declares these types and leaves their contents to the loop.
struct AvahiWatch {
  pelorin::dnssd::MainQueueAvahiPoll::State* state;
  MainQueue::WatchId id = 0;
  int fd;
  // The events of the latest dispatch, kept for watchGetEvents(); zero until the first.
  AvahiWatchEvent happened = AvahiWatchEvent(0);
  AvahiWatchCallback callback;
  void* userdata;
};

struct AvahiTimeout {
  pelorin::dnssd::MainQueueAvahiPoll::State* state;
  // Zero while no timer is pending, so there is nothing to cancel.
  MainQueue::TimerId id = 0;
  AvahiTimeoutCallback callback;
  void* userdata;
};

namespace pelorin::dnssd {

struct MainQueueAvahiPoll::State {
  MainQueue& queue;
  pelorin::dnssd::DaemonSockets* sockets;
  std::set<AvahiWatch*> watches;
  std::set<AvahiTimeout*> timeouts;
};

namespace {

unsigned toQueueEvents(AvahiWatchEvent event) {
  unsigned events = 0;
  if (event & AVAHI_WATCH_IN) events |= MainQueue::kReadable;
  if (event & AVAHI_WATCH_OUT) events |= MainQueue::kWritable;
  return events;
}

AvahiWatchEvent toAvahiEvents(unsigned events) {
  int event = 0;
  if (events & MainQueue::kReadable) event |= AVAHI_WATCH_IN;
  if (events & MainQueue::kWritable) event |= AVAHI_WATCH_OUT;
  // The queue has a single error flag, so Avahi is told of both an error and a hang-up.
  if (events & MainQueue::kError) event |= AVAHI_WATCH_ERR | AVAHI_WATCH_HUP;
  return AvahiWatchEvent(event);
}

AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                     void* userdata) {
  auto* state = static_cast<MainQueueAvahiPoll::State*>(api->userdata);
  // Made before its id is known, because the queue's callback captures its address.
  auto* watch = new AvahiWatch{state, 0, fd, AvahiWatchEvent(0), callback, userdata};
  watch->id = state->queue.watch(fd, toQueueEvents(event), [watch](unsigned events) {
    watch->happened = toAvahiEvents(events);
    // The callback may free the watch.
    watch->callback(watch, watch->fd, watch->happened, watch->userdata);
  });
  state->watches.insert(watch);
  if (state->sockets) state->sockets->add(fd);
  return watch;
}

void watchUpdate(AvahiWatch* watch, AvahiWatchEvent event) {
  watch->state->queue.updateWatch(watch->id, toQueueEvents(event));
}

AvahiWatchEvent watchGetEvents(AvahiWatch* watch) { return watch->happened; }

void watchFree(AvahiWatch* watch) {
  if (watch->state->sockets) watch->state->sockets->remove(watch->fd);
  watch->state->queue.unwatch(watch->id);
  watch->state->watches.erase(watch);
  delete watch;
}

// Replaces the pending timer, if there is one. A null `when` leaves the timeout disarmed but
// alive, ready for a later update.
void schedule(AvahiTimeout* timeout, const timeval* when) {
  MainQueue& queue = timeout->state->queue;
  if (timeout->id) queue.cancel(timeout->id);
  timeout->id = 0;
  if (!when) return;
  // Avahi gives wall-clock instants; the queue counts in delays.
  timeval now{};
  gettimeofday(&now, nullptr);
  // The microsecond part may be negative and the sum still holds: from 10.9 s to 12.1 s is 2 s -
  // 800000 us = 1.2 s. An instant already past gives a negative delay.
  const auto delay = std::chrono::seconds(when->tv_sec - now.tv_sec) +
                     std::chrono::microseconds(when->tv_usec - now.tv_usec);
  timeout->id = queue.postAfter(std::chrono::duration_cast<base::Duration>(delay), [timeout] {
    // Cleared before the callback, since this timer has fired: a renewal then has no spent id to
    // cancel, and its new id is not overwritten.
    timeout->id = 0;
    // The callback may free or renew the timeout.
    timeout->callback(timeout, timeout->userdata);
  });
}

AvahiTimeout* timeoutNew(const AvahiPoll* api, const timeval* when, AvahiTimeoutCallback callback, void* userdata) {
  auto* state = static_cast<MainQueueAvahiPoll::State*>(api->userdata);
  auto* timeout = new AvahiTimeout{state, 0, callback, userdata};
  state->timeouts.insert(timeout);
  schedule(timeout, when);
  return timeout;
}

void timeoutUpdate(AvahiTimeout* timeout, const timeval* when) { schedule(timeout, when); }

void timeoutFree(AvahiTimeout* timeout) {
  if (timeout->id) timeout->state->queue.cancel(timeout->id);
  timeout->state->timeouts.erase(timeout);
  delete timeout;
}

}  // namespace

MainQueueAvahiPoll::MainQueueAvahiPoll(base::MainQueue& queue, DaemonSockets* sockets)
    : state_(new State{queue, sockets, {}, {}}) {
  api_.userdata = state_.get();
  api_.watch_new = watchNew;
  api_.watch_update = watchUpdate;
  api_.watch_get_events = watchGetEvents;
  api_.watch_free = watchFree;
  api_.timeout_new = timeoutNew;
  api_.timeout_update = timeoutUpdate;
  api_.timeout_free = timeoutFree;
}

// Each free erases its object from the set, so the loops take the first one anew instead of
// iterating. The queue is still used here and must outlive this object.
MainQueueAvahiPoll::~MainQueueAvahiPoll() {
  while (!state_->watches.empty()) watchFree(*state_->watches.begin());
  while (!state_->timeouts.empty()) timeoutFree(*state_->timeouts.begin());
}

}  // namespace pelorin::dnssd
