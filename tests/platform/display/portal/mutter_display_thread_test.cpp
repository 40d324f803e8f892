// The owner thread of the display configuration's bus, against a display
// configuration of the test's own on a private bus: it follows every
// MonitorsChanged, also one that comes while it waits for a reply.
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/display/portal/mutter_display_thread.h"
#include "support/private_bus.h"

namespace pelorin::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kPath = "/org/gnome/Mutter/DisplayConfig";

// Answers GetCurrentState with its serial and no monitor; each change takes
// the next serial and emits MonitorsChanged. Its bus has one owner thread:
// the test's commands go to it.
class FakeDisplayConfig {
 public:
  static std::unique_ptr<FakeDisplayConfig> start(const std::string& address, std::string& whyNot) {
    std::unique_ptr<FakeDisplayConfig> fake(new FakeDisplayConfig);
    int r = sd_bus_new(&fake->bus_);
    if (r >= 0) r = sd_bus_set_address(fake->bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(fake->bus_, 1);
    if (r >= 0) r = sd_bus_start(fake->bus_);
    if (r >= 0) r = sd_bus_add_object_vtable(fake->bus_, nullptr, kPath, kName, kVtable, fake.get());
    if (r >= 0) r = sd_bus_request_name(fake->bus_, kName, 0);
    if (r < 0) {
      whyNot = std::string("cannot serve the display configuration: ") + std::strerror(-r);
      return nullptr;
    }
    fake->thread_ = std::thread([raw = fake.get()] { raw->run(); });
    return fake;
  }

  ~FakeDisplayConfig() {
    stopping_ = true;
    eventfd_write(wake_, 1);
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
    close(wake_);
  }

  // The layout changes; with `againDuringNextRead`, it changes once more
  // while the next GetCurrentState is answered, the signal going out
  // before the reply (which carries the serial of the first change).
  void change(bool againDuringNextRead) {
    againOnRead_ = againDuringNextRead;
    changes_.fetch_add(1);
    eventfd_write(wake_, 1);
  }

 private:
  FakeDisplayConfig() = default;

  static int onGetCurrentState(sd_bus_message* call, void* data, sd_bus_error*) {
    auto& self = *static_cast<FakeDisplayConfig*>(data);
    const std::uint32_t answered = self.serial_;
    if (self.againOnRead_.exchange(false)) self.emitChange();
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) {
      r = sd_bus_message_append(reply, "ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}", answered, 0, 0, 0);
    }
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
  }

  void emitChange() {
    ++serial_;
    sd_bus_emit_signal(bus_, kPath, kName, "MonitorsChanged", "");
  }

  void run() {
    while (!stopping_) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      for (int n = changes_.exchange(0); n > 0; --n) emitChange();
      sd_bus_flush(bus_);
      pollfd fds[2] = {{wake_, POLLIN, 0}, {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}};
      poll(fds, 2, -1);
      if (fds[0].revents & POLLIN) {
        eventfd_t ignored;
        eventfd_read(wake_, &ignored);
      }
    }
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetCurrentState", "", "ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}",
                    onGetCurrentState, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("MonitorsChanged", "", 0),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  int wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread thread_;
  std::uint32_t serial_ = 1;  // the service thread's
  std::atomic<int> changes_{0};
  std::atomic<bool> againOnRead_{false};
  std::atomic<bool> stopping_{false};
};

TEST(MutterDisplayThreadTest, ALayoutChangedWhileAReadIsAnsweredIsPublished) {
  std::string whyNot;
  auto bus = PrivateBus::start(whyNot);
  ASSERT_TRUE(bus) << whyNot;
  auto compositor = FakeDisplayConfig::start(bus->address(), whyNot);
  ASSERT_TRUE(compositor) << whyNot;
  auto link = platform::MutterDisplayThread::start(bus->address(), {}, whyNot);
  ASSERT_TRUE(link) << whyNot;
  ASSERT_EQ(link->state()->serial, 1u);

  compositor->change(true);
  // The limit only ends a failing run: nothing else will wake the thread.
  EXPECT_TRUE(link->waitFor([](const platform::MutterDisplayState& s) { return s.serial == 3; }, 60s))
      << "published serial " << link->state()->serial;
}

}  // namespace
}  // namespace pelorin::testing
