// The Wayland display service on a headless GNOME desktop: virtual monitors
// of the screen-cast portal, placed and resized through mutter's display
// configuration. The compositor's own answers are read over a connection
// of the test's.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/virtual_main_queue.h"
#include "platform/display/portal/mutter_display_config.h"
#include "platform/display/portal/portal_display_server.h"
#include "support/wayland_desktop.h"

namespace pelorin::testing {
namespace {

using namespace std::chrono_literals;
using platform::DisplayId;
using platform::DisplayMode;

// One monitor as the compositor shows it, relative to its main monitor.
struct Shown {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& s) {
  return out << s.width << "x" << s.height << "+" << s.x << "+" << s.y;
}

class PortalDisplayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    desktop = WaylandDesktop::start(whyNot);
    ASSERT_TRUE(desktop) << whyNot;
    compositor = platform::MutterDisplayConfig::connect(desktop->busAddress(), whyNot);
    ASSERT_TRUE(compositor) << whyNot;
    server = platform::PortalDisplayServer::connect(queue, {.busAddress = desktop->busAddress(), .desktop = "GNOME"},
                                                    whyNot);
    ASSERT_TRUE(server) << whyNot;
    ASSERT_TRUE(server->virtualDisplaysAvailable());
    auto ids = server->onlineDisplays();
    ASSERT_TRUE(ids && ids->size() == 1u);
    desk = ids->front();
  }

  void TearDown() override {
    if (desktop) desktop->pauseCompositor(false);
    server.reset();
    compositor.reset();
    desktop.reset();
  }

  // A virtual display with these modes (points, two pixels each), shown in
  // the first.
  std::unique_ptr<platform::VirtualDisplay> makeScreen(std::vector<platform::VirtualDisplayModeSize> modes,
                                                       bool hiDPI = true) {
    platform::VirtualDisplayDescriptor descriptor;
    descriptor.name = "screen";
    descriptor.vendor = 0x504E;
    descriptor.product = 1;
    descriptor.serial = ++serial;
    auto screen = server->createVirtualDisplay(descriptor);
    if (!screen || !screen->applySettings({hiDPI, 0, std::move(modes)}) || screen->displayId() == 0) return nullptr;
    return screen;
  }

  // Where the compositor shows the display, if it does.
  std::optional<Shown> shown(DisplayId id) {
    auto state = compositor->read();
    if (!state) return std::nullopt;
    const platform::MutterLogicalMonitor* main = nullptr;
    for (const auto& logical : state->logicalMonitors) {
      if (logical.primary) main = &logical;
    }
    for (const auto& logical : state->logicalMonitors) {
      if (platform::PortalDisplayServer::idOf(logical.connectors.front()) != id || !main) continue;
      const auto [width, height] = state->logicalSize(logical);
      return Shown{logical.x - main->x, logical.y - main->y, width, height};
    }
    return std::nullopt;
  }

  // Serves the queue (the clock stands still) until the compositor shows `id` as `expected`.
  bool waitShown(DisplayId id, std::optional<Shown> expected) {
    return queue.runUntil([&] { return shown(id) == expected; }, 60s);
  }

  // The mode of `id` with this point and pixel size.
  std::optional<DisplayMode> modeOf(DisplayId id, std::int64_t width, std::int64_t height, std::int64_t pixelWidth) {
    for (const auto& mode : server->allModes(id).value_or(std::vector<DisplayMode>{})) {
      if (mode.width == width && mode.height == height && mode.pixelWidth == pixelWidth) return mode;
    }
    return std::nullopt;
  }

  platform::DisplayError place(DisplayId id, const DisplayMode& mode, std::int32_t x, std::int32_t y) {
    platform::DisplayError error = platform::kDisplaySuccess;
    auto transaction = server->beginConfiguration(error);
    if (!transaction) return error;
    if ((error = transaction->configureMode(id, mode)) != platform::kDisplaySuccess) return error;
    if ((error = transaction->configureOrigin(id, x, y)) != platform::kDisplaySuccess) return error;
    if ((error = transaction->configureOrigin(desk, 0, 0)) != platform::kDisplaySuccess) return error;
    return transaction->complete(platform::ConfigureOption::forAppOnly);
  }

  base::VirtualMainQueue queue;
  std::unique_ptr<WaylandDesktop> desktop;
  std::unique_ptr<platform::MutterDisplayConfig> compositor;
  std::shared_ptr<platform::PortalDisplayServer> server;
  DisplayId desk = 0;
  std::uint32_t serial = 0;
};

// The capture thread looks up the screens' places while the main thread
// makes, moves and removes them: every read answers, and nothing breaks
// the compositor's connection.
TEST_F(PortalDisplayServerTest, ThreadsReadTheLayoutWhileTheMainThreadChangesIt) {
  std::atomic<bool> stop{false};
  std::atomic<int> unanswered{0};
  std::atomic<int> sawScreen{0};
  std::atomic<DisplayId> screenId{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto list = server->onlineDisplayInfos();
        auto own = server->display(desk);
        if (!list || !own) ++unanswered;
        if (const DisplayId id = screenId; id != 0 && server->currentMode(id)) ++sawScreen;
      }
    });
  }
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, readers};

  auto screen = makeScreen({{960, 540, 60}, {640, 360, 60}});
  ASSERT_TRUE(screen);
  const DisplayId id = screen->displayId();
  screenId = id;
  auto small = modeOf(id, 640, 360, 1280);
  ASSERT_TRUE(small);
  ASSERT_EQ(place(id, *small, 1280, 0), platform::kDisplaySuccess);
  EXPECT_TRUE(waitShown(id, Shown{1280, 0, 640, 360})) << ::testing::PrintToString(shown(id));
  // The readers saw the screen before it goes.
  EXPECT_TRUE(queue.runUntil([&] { return sawScreen > 0; }, 60s));
  screen.reset();
  EXPECT_TRUE(waitShown(id, std::nullopt));
  EXPECT_TRUE(queue.runUntil([&] { return !server->display(id); }, 60s));
  stop = true;
  EXPECT_EQ(unanswered, 0);
}

// A configuration made while an earlier one is still on its way (the
// monitors read in their new size already, so it asks only for places)
// carries the earlier one on: every monitor gets its size.
TEST_F(PortalDisplayServerTest, ALaterConfigurationCarriesOnAnEarlierOne) {
  auto first = makeScreen({{960, 540, 60}, {640, 360, 60}});
  auto second = makeScreen({{960, 540, 60}, {640, 360, 60}});
  ASSERT_TRUE(first && second);
  const DisplayId a = first->displayId(), b = second->displayId();
  auto smallA = modeOf(a, 640, 360, 1280), smallB = modeOf(b, 640, 360, 1280);
  ASSERT_TRUE(smallA && smallB);
  desktop->pauseCompositor(true);
  platform::DisplayError error = platform::kDisplaySuccess;
  auto resize = server->beginConfiguration(error);
  ASSERT_TRUE(resize);
  resize->configureMode(a, *smallA);
  resize->configureMode(b, *smallB);
  resize->configureOrigin(a, 1280, 0);
  resize->configureOrigin(b, 1920, 0);
  ASSERT_EQ(resize->complete(platform::ConfigureOption::forAppOnly), platform::kDisplaySuccess);
  EXPECT_EQ(server->currentMode(b), smallB);
  auto move = server->beginConfiguration(error);
  ASSERT_TRUE(move);
  move->configureOrigin(a, 1280, 0);
  move->configureOrigin(b, 1280, 360);
  ASSERT_EQ(move->complete(platform::ConfigureOption::forAppOnly), platform::kDisplaySuccess);
  desktop->pauseCompositor(false);
  EXPECT_TRUE(waitShown(a, Shown{1280, 0, 640, 360})) << ::testing::PrintToString(shown(a));
  EXPECT_TRUE(waitShown(b, Shown{1280, 360, 640, 360})) << ::testing::PrintToString(shown(b));
  EXPECT_TRUE(queue.runUntil([&] { return !server->configuring(); }, 60s));
}

// A new monitor is made without holding the main queue: while the
// compositor (here stopped) makes it, the queue runs what is posted, and
// the display comes online once the compositor lists it, in the size its
// stream started at (the second mode), as that mode. A display dropped on
// the way takes its monitor with it.
struct Making {
  const char* name;
  bool dropped;
};

class PortalDisplayMakingTest : public PortalDisplayServerTest, public ::testing::WithParamInterface<Making> {};

TEST_P(PortalDisplayMakingTest, TheMainQueueTurnsWhileTheCompositorMakesAMonitor) {
  const Making& c = GetParam();
  platform::VirtualDisplayDescriptor descriptor;
  descriptor.name = "screen";
  descriptor.vendor = 0x504E;
  descriptor.product = 1;
  descriptor.serial = 77;
  auto screen = server->createVirtualDisplay(descriptor);
  ASSERT_TRUE(screen);
  std::optional<DisplayId> online;
  desktop->pauseCompositor(true);
  platform::VirtualDisplaySettings settings{true, 0, {{960, 540, 60}, {640, 360, 60}}};
  settings.streamStartMode = 1;
  screen->bringOnline(settings, [&](DisplayId id) { online = id; });
  bool ran = false;
  queue.post([&] { ran = !online; });
  EXPECT_TRUE(queue.runUntil([&] { return ran; }, 60s)) << "the queue ran the task while the monitor was made";
  if (c.dropped) screen.reset();
  desktop->pauseCompositor(false);
  ASSERT_TRUE(queue.runUntil([&] { return online.has_value(); }, 60s));
  if (c.dropped) {
    EXPECT_EQ(*online, 0u);
    EXPECT_TRUE(queue.runUntil(
        [&] {
          auto state = compositor->read();
          return state && state->monitors.size() == 1;
        },
        60s))
        << "only the desktop's monitor is left";
    return;
  }
  ASSERT_NE(*online, 0u);
  EXPECT_EQ(screen->displayId(), *online);
  EXPECT_TRUE(queue.runUntil(
      [&] {
        auto at = shown(*online);
        return at && at->width == 640 && at->height == 360;
      },
      60s))
      << ::testing::PrintToString(shown(*online));
  EXPECT_EQ(server->currentMode(*online), modeOf(*online, 640, 360, 1280));
}

INSTANTIATE_TEST_SUITE_P(Monitors, PortalDisplayMakingTest,
                         ::testing::Values(Making{"ComesOnline", false}, Making{"DroppedOnTheWay", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A configuration that resizes a virtual monitor and places it does not
// wait for the compositor (here stopped): it returns at once and reads as
// it will leave the display; the compositor, once back, shows that size at
// that place, whether the monitor grows or shrinks.
struct Resize {
  const char* name;
  bool hiDPI;
  platform::VirtualDisplayModeSize from, to;
};

class PortalDisplayResizeTest : public PortalDisplayServerTest, public ::testing::WithParamInterface<Resize> {};

TEST_P(PortalDisplayResizeTest, AConfigurationReadsAsItWillBeAndTheCompositorFollows) {
  const Resize& c = GetParam();
  auto screen = makeScreen({c.from, c.to}, c.hiDPI);
  ASSERT_TRUE(screen);
  const DisplayId id = screen->displayId();
  const std::int64_t w = c.to.width, h = c.to.height;
  auto mode = modeOf(id, w, h, c.hiDPI ? 2 * w : w);
  ASSERT_TRUE(mode);
  desktop->pauseCompositor(true);
  ASSERT_EQ(place(id, *mode, 1280, 0), platform::kDisplaySuccess);
  EXPECT_TRUE(server->configuring());
  auto told = server->display(id);
  EXPECT_EQ(server->currentMode(id), mode);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->mode, mode);
  EXPECT_EQ(told->bounds, (platform::DisplayRect{1280, 0, double(w), double(h)}));
  EXPECT_TRUE(told->isVirtual);
  desktop->pauseCompositor(false);

  const Shown expected{1280, 0, int(w), int(h)};
  EXPECT_TRUE(waitShown(id, expected)) << ::testing::PrintToString(shown(id));
  // Once the compositor answered, the display reads the same from its layout.
  EXPECT_TRUE(queue.runUntil([&] { return !server->configuring(); }, 60s));
  EXPECT_EQ(server->currentMode(id), mode);
  EXPECT_EQ(server->display(id)->bounds, told->bounds);
  EXPECT_EQ(shown(id), expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PortalDisplayResizeTest,
                         ::testing::Values(Resize{"Shrinks", true, {960, 540, 60}, {640, 720, 60}},
                                           Resize{"Grows", false, {640, 360, 60}, {1280, 720, 60}},
                                           Resize{"Narrows", true, {1280, 720, 60}, {1098, 618, 60}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A layout sent to a compositor that does not answer (here stopped) holds
// the configuration for the monitors' limit at most: then the displays
// read as the compositor shows them, and no later step waits for it.
TEST_F(PortalDisplayServerTest, ALayoutNeverAnsweredEndsAtTheLimit) {
  auto screen = makeScreen({{640, 360, 60}});
  ASSERT_TRUE(screen);
  const DisplayId id = screen->displayId();
  auto mode = modeOf(id, 640, 360, 1280);
  ASSERT_TRUE(mode);
  desktop->pauseCompositor(true);
  ASSERT_EQ(place(id, *mode, 1280, 360), platform::kDisplaySuccess);
  EXPECT_TRUE(server->configuring());
  queue.advance(14s);
  EXPECT_TRUE(server->configuring()) << "within the limit";
  queue.advance(1s);
  EXPECT_FALSE(server->configuring()) << "the configuration waits for an answer that does not come";
}

// A screen given up while its stream opens, then another of the same size
// at once: the new screen holds the monitor its own stream made, never the
// given-up one's (which goes), and the given-up one leaves nothing.
TEST_F(PortalDisplayServerTest, AScreenGivenUpOnItsWayIsNeverTakenForTheNext) {
  auto monitors = [&] {
    auto state = compositor->read();
    return state ? state->monitors.size() : 0u;
  };
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    auto bring = [&](std::optional<DisplayId>& online) {
      platform::VirtualDisplayDescriptor descriptor;
      descriptor.name = "screen";
      descriptor.vendor = 0x504E;
      descriptor.product = 1;
      descriptor.serial = ++serial;
      auto screen = server->createVirtualDisplay(descriptor);
      if (screen) screen->bringOnline({true, 0, {{640, 360, 60}}}, [&online](DisplayId id) { online = id; });
      return screen;
    };
    std::optional<DisplayId> givenUpOnline, online;
    auto givenUp = bring(givenUpOnline);
    ASSERT_TRUE(givenUp);
    givenUp.reset();
    auto screen = bring(online);
    ASSERT_TRUE(screen);
    ASSERT_TRUE(queue.runUntil([&] { return online.has_value() && givenUpOnline.has_value(); }, 60s));
    EXPECT_EQ(*givenUpOnline, 0u);
    ASSERT_NE(*online, 0u);
    // Once the given-up monitor is gone, the new screen's is still shown.
    ASSERT_TRUE(queue.runUntil([&] { return monitors() == 2; }, 60s)) << monitors() << " monitors";
    const auto at = shown(*online);
    ASSERT_TRUE(at) << "the new screen's number points at nothing";
    EXPECT_EQ(at->width, 640);
    EXPECT_EQ(at->height, 360);
    EXPECT_TRUE(server->display(*online));
    screen.reset();
    ASSERT_TRUE(queue.runUntil([&] { return monitors() == 1 && !server->display(*online); }, 60s))
        << "only the desktop's monitor is left";
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace pelorin::testing
