/*
 * Gives each test its own X server and connects the display service to it, so that the service's
 * view can be compared with what xrandr reports. start() brings things up in a fixed order: X
 * server, connection, current server, display events, then an emptied flag log. Events of the
 * connection are handled while the queue is served, so a test has to call until() before it looks
 * at notifications. TearDown goes the other way, dropping the connection before the X server it
 * talks to.
 */
#pragma once
// A real X server per test, our display service on it, and what xrandr sees.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/virtual_main_queue.h"
#include "displays/display_events.h"
#include "displays/virtual_display_bridge.h"
#include "platform/display/x11/x11_display_server.h"
#include "support/event_wait.h"
#include "support/process.h"
#include "support/x_server.h"
#include "support/xrandr_monitors.h"

namespace pelorin {
namespace x11_fixture {

using platform::DisplayId;
using platform::DisplayInfo;
using platform::DisplayRect;
using testing::TestXServer;

// Destroys the display when the test ends, even after a failed assertion.
using Handle = std::unique_ptr<pn_virtual_display, void (*)(pn_virtual_display*)>;
// A null handle is fine here, since unique_ptr does not call its deleter for null.
inline Handle own(pn_virtual_display* handle) { return Handle(handle, &pn_virtual_display_destroy); }

using Monitor = testing::XrandrMonitor;

// Notification flags seen by the process-wide callback, per display.
struct FlagLog {
  std::mutex mutex;
  std::map<DisplayId, std::uint32_t> flags;
  // The log is registered once per process and never freed, because the callback keeps a raw
  // pointer to it and outlasts any single test.
  static FlagLog& shared() {
    static FlagLog* log = [] {
      auto* l = new FlagLog;
      platform::registerDisplayReconfigurationCallback([l](DisplayId id, std::uint32_t f) {
        std::lock_guard lock(l->mutex);
        // Flags add up until take() empties the log, so several notifications for one display are
        // seen together.
        l->flags[id] |= f;
      });
      return l;
    }();
    return *log;
  }
  std::map<DisplayId, std::uint32_t> take() {
    std::lock_guard lock(mutex);
    return std::exchange(flags, {});
  }
};

class X11DisplayTest : public ::testing::Test {
 protected:
  // A failed assertion here returns from start() alone, so a caller with more steps has to check
  // HasFatalFailure() itself.
  void start(std::unique_ptr<TestXServer> x) {
    xserver = std::move(x);
    ASSERT_TRUE(xserver->running()) << xserver->failure();
    server = platform::X11DisplayServer::connect(queue, xserver->display().c_str());
    ASSERT_TRUE(server) << "no RandR 1.5 on " << xserver->display();
    platform::setCurrentDisplayServer(server);
    DisplayEvents::shared().start();
    // Drops flags left over from earlier tests or from the start itself.
    FlagLog::shared().take();
  }

  // Xvfb whose only output first takes a 1920x1080 mode, leaving room on the right.
  void startXvfbWithRoomOnTheRight() {
    start(TestXServer::xvfb(3840, 2160));
    if (HasFatalFailure()) return;
    // The timing gives 60 Hz: 148.5 MHz / (2200 * 1125). A mode must be created and added to the
    // output before it can be selected.
    xrandr({"--newmode", "m1920", "148.5", "1920", "2008", "2052", "2200", "1080", "1084", "1089", "1125"});
    xrandr({"--addmode", "screen", "m1920"});
    // Shrinking the framebuffer from 3840x2160 to 1920x1080 is what leaves room to grow to the
    // right.
    xrandr({"--output", "screen", "--mode", "m1920", "--fb", "1920x1080"});
    // xrandr changed the screen from outside this connection, so the server reads the state again.
    server->refresh();
  }

  void TearDown() override {
    platform::setCurrentDisplayServer(nullptr);
    server.reset();
    xserver.reset();
  }

  std::string xrandr(std::vector<std::string> args) { return testing::xrandr(xserver->display(), std::move(args)); }

  std::vector<Monitor> monitors() { return testing::xrandrMonitors(xserver->display()); }

  std::vector<DisplayInfo> displays() {
    std::vector<DisplayInfo> list;
    auto ids = server->onlineDisplays();
    EXPECT_TRUE(ids);
    for (DisplayId id : ids.value_or(std::vector<DisplayId>{})) list.push_back(server->display(id).value());
    // Sorting by name lets two lists be compared whole, whatever order the ids came in.
    std::sort(list.begin(), list.end(), [](const DisplayInfo& a, const DisplayInfo& b) { return a.name < b.name; });
    return list;
  }

  // Serves the queue (the X connection's events) until `done`.
  bool until(const std::function<bool()>& done) { return queue.runUntil(done, std::chrono::seconds(10)); }

  static bool attached(DisplayId id) {
    auto& events = DisplayEvents::shared();
    std::lock_guard guard(events.lock);
    return events.attachedIDs.count(id) != 0;
  }

  // Declared before the server, which is connected with it, so that it is destroyed later.
  base::VirtualMainQueue queue;
  std::unique_ptr<TestXServer> xserver;
  std::shared_ptr<platform::X11DisplayServer> server;
};

class XorgDummyTest : public X11DisplayTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver runs as root only";
    start(TestXServer::xorgDummy());
  }
};

}  // namespace x11_fixture
}  // namespace pelorin
