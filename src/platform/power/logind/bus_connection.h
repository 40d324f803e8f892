#pragma once
// One D-Bus connection (sd-bus) served on the main queue: its descriptor is
// a queue watch and its timeouts are queue timers, so nothing ever waits on
// the bus. Every reply and signal handler runs on the main queue, inside
// sd-bus's dispatching: handlers change state and post anything larger.
#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <string>

#include "base/main_queue.h"

namespace pelorin::power {

class BusConnection {
 public:
  // Called with a method reply, an error reply or a signal.
  using Handler = std::function<void(sd_bus_message* message)>;

  // Nothing, with the reason in `error`, when nothing listens at `address`.
  static std::unique_ptr<BusConnection> open(base::MainQueue& queue, const std::string& address,
                                             std::string& error);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // Sends a method call; `handler` gets its reply unless the connection
  // ends first. Arguments follow sd_bus_message_append's `types`.
  template <typename... Args>
  bool call(const char* destination, const char* path, const char* interface, const char* member,
            Handler handler, const char* types, Args... args) {
    sd_bus_message* message = nullptr;
    if (!isOpen() || sd_bus_message_new_method_call(bus_, &message, destination, path, interface, member) < 0)
      return false;
    const bool sent = sd_bus_message_append(message, types, args...) >= 0 && send(message, std::move(handler));
    sd_bus_message_unref(message);
    return sent;
  }
  // Calls `handler` with each matching signal for the life of the connection.
  bool matchSignal(const char* sender, const char* path, const char* interface, const char* member,
                   Handler handler);

  bool isOpen() const { return bus_ != nullptr; }
  // Once, on the main queue, when the bus goes away or breaks.
  void setClosedHandler(std::function<void()> handler) { closed_ = std::move(handler); }

 private:
  BusConnection(base::MainQueue& queue, sd_bus* bus);
  bool send(sd_bus_message* message, Handler handler);
  void dispatch();
  void postDispatch();
  // Watches for what sd-bus waits on now and arms its next timeout.
  void rearm();
  void close();

  base::MainQueue& queue_;
  sd_bus* bus_;
  base::MainQueue::WatchId watch_ = 0;
  base::MainQueue::TimerId timer_ = 0;
  bool dispatchPosted_ = false;
  std::function<void()> closed_;
  // Tasks posted by this connection end when it is gone.
  std::shared_ptr<BusConnection*> self_;
};

// The error name of an error reply (e.g. "org.freedesktop.DBus.Error.ServiceUnknown"),
// empty for anything else.
std::string errorName(sd_bus_message* message);

}  // namespace pelorin::power
