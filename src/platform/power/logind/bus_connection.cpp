#include "platform/power/logind/bus_connection.h"

#include <poll.h>
#include <time.h>

#include <cstring>

using pelorin::base::MainQueue;

namespace pelorin::power {
namespace {

int onMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
  (*static_cast<BusConnection::Handler*>(userdata))(message);
  // 0: other handlers of the same signal still see it.
  return 0;
}

void freeHandler(void* userdata) { delete static_cast<BusConnection::Handler*>(userdata); }

// The slot belongs to the bus from now on; the handler lives as long as it.
bool adopt(int result, sd_bus_slot* slot, BusConnection::Handler* handler) {
  if (result < 0) {
    delete handler;
    return false;
  }
  sd_bus_slot_set_destroy_callback(slot, freeHandler);
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);  // the floating reference is the bus's
  return true;
}

std::uint64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::uint64_t(now.tv_sec) * 1000000u + std::uint64_t(now.tv_nsec) / 1000u;
}

}  // namespace

std::unique_ptr<BusConnection> BusConnection::open(MainQueue& queue, const std::string& address, std::string& error) {
  sd_bus* bus = nullptr;
  int result = sd_bus_new(&bus);
  if (result >= 0) result = sd_bus_set_address(bus, address.c_str());
  if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
  if (result >= 0) result = sd_bus_negotiate_fds(bus, 1);
  // Connects without waiting; authentication and Hello go on as the queue serves the bus.
  if (result >= 0) result = sd_bus_start(bus);
  if (result < 0) {
    error = std::strerror(-result);
    sd_bus_unref(bus);
    return nullptr;
  }
  std::unique_ptr<BusConnection> connection(new BusConnection(queue, bus));
  connection->rearm();
  return connection;
}

BusConnection::BusConnection(MainQueue& queue, sd_bus* bus)
    : queue_(queue), bus_(bus), self_(std::make_shared<BusConnection*>(this)) {
  watch_ = queue_.watch(sd_bus_get_fd(bus_), MainQueue::kReadable, [this](unsigned) { dispatch(); });
}

BusConnection::~BusConnection() {
  closed_ = nullptr;
  close();
}

bool BusConnection::send(sd_bus_message* message, Handler handler) {
  auto* kept = new Handler(std::move(handler));
  sd_bus_slot* slot = nullptr;
  // 0: sd-bus's default reply timeout.
  const int result = sd_bus_call_async(bus_, &slot, message, onMessage, kept, 0);
  if (!adopt(result, slot, kept)) return false;
  rearm();
  return true;
}

bool BusConnection::matchSignal(const char* sender, const char* path, const char* interface, const char* member,
                                Handler handler) {
  if (!isOpen()) return false;
  auto* kept = new Handler(std::move(handler));
  sd_bus_slot* slot = nullptr;
  // Asynchronous: the match is in place once the bus has answered AddMatch.
  const int result = sd_bus_match_signal_async(bus_, &slot, sender, path, interface, member, onMessage, nullptr, kept);
  if (!adopt(result, slot, kept)) return false;
  rearm();
  return true;
}

void BusConnection::dispatch() {
  dispatchPosted_ = false;
  for (int round = 0; round < 64 && bus_; ++round) {
    const int result = sd_bus_process(bus_, nullptr);
    if (result < 0) {
      close();
      return;
    }
    if (result == 0) {
      rearm();
      return;
    }
  }
  // More is waiting: let the queue's other work run in between.
  rearm();
  postDispatch();
}

void BusConnection::postDispatch() {
  if (!bus_ || dispatchPosted_) return;
  dispatchPosted_ = true;
  queue_.post([self = std::weak_ptr<BusConnection*>(self_)] {
    if (auto connection = self.lock()) (*connection)->dispatch();
  });
}

void BusConnection::rearm() {
  if (!bus_) return;
  // An error here means the bus broke: the readable watch's dispatch ends it.
  const int events = sd_bus_get_events(bus_);
  unsigned wanted = MainQueue::kReadable;
  if (events > 0 && (events & POLLOUT)) wanted |= MainQueue::kWritable;
  queue_.updateWatch(watch_, wanted);

  if (timer_) queue_.cancel(timer_);
  timer_ = 0;
  std::uint64_t due = 0;
  if (sd_bus_get_timeout(bus_, &due) < 0 || due == UINT64_MAX) return;
  const std::uint64_t now = monotonicMicroseconds();
  if (due <= now) {
    // Messages already read, or a state to move on: serve them soon.
    postDispatch();
    return;
  }
  timer_ = queue_.postAfter(std::chrono::microseconds(due - now), [this] {
    timer_ = 0;
    dispatch();
  });
}

void BusConnection::close() {
  if (!bus_) return;
  queue_.unwatch(watch_);
  if (timer_) queue_.cancel(timer_);
  timer_ = 0;
  // Frees the slots, and with them the handlers of unanswered calls.
  sd_bus_close_unref(bus_);
  bus_ = nullptr;
  if (closed_) {
    queue_.post([self = std::weak_ptr<BusConnection*>(self_)] {
      if (auto connection = self.lock()) {
        auto handler = std::move((*connection)->closed_);
        if (handler) handler();
      }
    });
  }
}

std::string errorName(sd_bus_message* message) {
  const sd_bus_error* error = sd_bus_message_get_error(message);
  return error && error->name ? error->name : "";
}

}  // namespace pelorin::power
