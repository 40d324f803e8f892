// Extended screens on a headless GNOME desktop through the real model: the
// screens are virtual monitors of the screen-cast portal, placed by the
// compositor's display configuration on the chosen side, each captured
// through its own stream with a window of known colour on it; the pictures
// reach the receiver simulator and decode with each colour in its tile; the
// stop removes the monitors and leaves the layout as it was.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "capture/patient_encoder.h"
#include "model/extended/extended_fixture.h"
#include "platform/capture/portal/portal_capture_service.h"
#include "platform/display/portal/gnome_virtual_consent.h"
#include "platform/display/portal/mutter_display_config.h"
#include "platform/display/portal/portal_display_server.h"
#include "support/avahi_daemon.h"
#include "support/event_wait.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wayland_desktop.h"

namespace pelorin::testing {
namespace {

// One monitor's place as the compositor tells it.
struct Placed {
  std::string connector;
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
  bool operator==(const Placed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Placed& p) {
  return out << p.connector << " " << p.width << "x" << p.height << "+" << p.x << "+" << p.y
             << (p.primary ? " primary" : "");
}

class WaylandExtendedTest : public ExtendedSessionTest {
 protected:
  void SetUp() override {
    std::string whyNot;
    desktop = WaylandDesktop::start(whyNot);
    ASSERT_TRUE(desktop) << whyNot;
    layout = platform::MutterDisplayConfig::connect(desktop->busAddress(), whyNot);
    ASSERT_TRUE(layout) << whyNot;
    auto monitors = std::make_shared<platform::VirtualMonitors>();
    auto consent = std::make_shared<platform::MemoryConsentStore>();
    server = platform::PortalDisplayServer::connect(
        queue, {.busAddress = desktop->busAddress(), .desktop = "GNOME", .monitors = monitors, .consent = consent},
        whyNot);
    ASSERT_TRUE(server) << whyNot;
    ASSERT_TRUE(server->virtualDisplaysAvailable());
    installDesktop(server);
    service = std::make_shared<platform::PortalCaptureService>(platform::PortalCaptureService::Options{
        .busAddress = desktop->busAddress(),
        .waylandDisplay = desktop->waylandDisplay(),
        .consent = consent,
        .choiceLimit = 15s,
        .virtualMonitors = monitors});
    encoderFactory = patientEncoders();
    // The portal's streams carry no sound.
    environment = {{"ORVANTA_NO_AUDIO", "1"}};
  }

  void TearDown() override {
    if (desktop) desktop->pauseCompositor(false);
    if (desktop) desktop->pausePortal(false);
    ExtendedSessionTest::TearDown();
    clients.clear();
    server.reset();
    layout.reset();
    desktop.reset();
  }

  std::vector<Placed> placed() {
    std::vector<Placed> list;
    auto state = layout->read();
    if (!state) return list;
    for (const auto& logical : state->logicalMonitors) {
      const auto [width, height] = state->logicalSize(logical);
      list.push_back({logical.connectors.front(), logical.x, logical.y, width, height, logical.primary});
    }
    return list;
  }

  // The connector of a display number.
  std::string connectorOf(std::uint32_t id) {
    for (const auto& p : placed()) {
      if (platform::PortalDisplayServer::idOf(p.connector) == id) return p.connector;
    }
    return {};
  }

  // Moves the clock by 33 ms and serves the sockets until `event` came
  // (`done`); the windows show their picture again each round (a still
  // monitor sends none).
  ::testing::AssertionResult serve(std::string_view event, const std::function<bool()>& done) {
    return waitForEvent(event, done, [&] {
      for (const auto& client : clients) kill(client->pid(), SIGUSR2);
      queue.advance(33ms);
      queue.runUntil(done, 30ms);
    });
  }
  ::testing::AssertionResult serve(const std::function<bool()>& done,
                                   const std::source_location& where = std::source_location::current()) {
    return serve(eventAwaitedAt(where), done);
  }

  // Live on `count` screens, placed at `side`.
  void live(std::int64_t count, DisplayPosition side, std::int64_t percent = 100) {
    before = placed();
    ASSERT_EQ(before.size(), 1u);
    extended(count, "fullHD1080", percent);
    model->setPlacement(side);
    started = startSelected();
    ASSERT_TRUE(serve("the TV's first picture", [&] { return model->streaming() && !simulator.frames(0).empty(); }))
        << model->phase() << " / " << model->error().value_or("") << " " << ::testing::PrintToString(log.lines());
    ASSERT_TRUE(serve("the screens' placement", [&] { return settled(); }));
    ASSERT_EQ(model->liveDisplayIDs().size(), static_cast<std::size_t>(count));
  }

  // The model is done placing the screens and the compositor has shown
  // what it was asked.
  bool settled() { return !model->settling() && !server->configuring(); }

  // After the stop: the compositor shows the first layout again.
  ::testing::AssertionResult restored() {
    return serve("the first layout back", [&] { return !server->configuring() && placed() == before; });
  }

  // The session's monitors, in tile order.
  std::vector<Placed> screens() {
    std::vector<Placed> list;
    for (std::uint32_t id : model->liveDisplayIDs()) {
      for (const auto& p : placed()) {
        if (platform::PortalDisplayServer::idOf(p.connector) == id) list.push_back(p);
      }
    }
    return list;
  }

  // The last picture the receiver got, decoded to RGB, with its size.
  std::vector<unsigned char> lastPicture(int width, int height) {
    TempDir temp;
    const std::string stream = (temp / "tv.h264").string(), shown = (temp / "tv.rgb").string();
    {
      // From the last key frame on: it carries the stream's parameters.
      const auto frames = simulator.frames(0);
      auto from = frames.begin();
      for (auto frame = frames.begin(); frame != frames.end(); ++frame) {
        if (frame->keyFrame) from = frame;
      }
      std::ofstream out(stream, std::ios::binary);
      for (auto frame = from; frame != frames.end(); ++frame) {
        out.write(reinterpret_cast<const char*>(frame->payload.data()), std::streamsize(frame->payload.size()));
      }
    }
    const auto probe = runProcess({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                   "stream=width,height", "-of", "csv=p=0", stream});
    EXPECT_EQ(probe.output.substr(0, probe.output.find_first_of("\r\n")),
              std::to_string(width) + "," + std::to_string(height));
    const auto decoded =
        runProcess({"ffmpeg", "-v", "error", "-i", stream, "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", shown});
    EXPECT_EQ(decoded.exitCode, 0) << decoded.errors;
    std::ifstream in(shown, std::ios::binary);
    std::vector<unsigned char> rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t picture = static_cast<std::size_t>(width) * height * 3;
    if (rgb.size() < picture) return {};
    return {rgb.end() - static_cast<std::ptrdiff_t>(picture), rgb.end()};
  }

  // A session of `count` screens placed at `side`: each a monitor of its
  // tile's size on that side of the desktop, showing the colour of its
  // window in its tile of the TV picture; after the stop, the first layout.
  void castAndStop(std::int64_t count, DisplayPosition side, int tileWidth, int tileHeight) {
    SCOPED_TRACE(::testing::Message() << count << " screens");
    live(count, side);
    if (HasFatalFailure()) return;
    // The compositor keeps the layout's corner at its origin: the desktop's
    // monitor moves when screens go left of or above it.
    Placed desk;
    for (const auto& p : placed()) {
      if (p.connector == before.front().connector) desk = p;
    }
    EXPECT_EQ(desk.width, before.front().width);
    const auto made = screens();
    ASSERT_EQ(made.size(), static_cast<std::size_t>(count));
    for (const auto& screen : made) {
      SCOPED_TRACE(::testing::PrintToString(screen));
      EXPECT_EQ(screen.width, tileWidth);
      EXPECT_EQ(screen.height, tileHeight);
      switch (side) {
        case DisplayPosition::right: EXPECT_GE(screen.x, desk.x + desk.width); break;
        case DisplayPosition::left: EXPECT_LE(screen.x + screen.width, desk.x); break;
        case DisplayPosition::above: EXPECT_LE(screen.y + screen.height, desk.y); break;
        case DisplayPosition::below: EXPECT_GE(screen.y, desk.y + desk.height); break;
      }
    }
    // The desktop's own monitor stays the main one.
    for (const auto& p : placed()) EXPECT_EQ(p.primary, p.connector == desk.connector) << p;

    const unsigned colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
    for (std::size_t i = 0; i < made.size(); ++i) {
      clients.push_back(desktop->showColour(colours[i], false, std::pair{made[i].x, made[i].y}));
      // Fullscreen on its screen, whatever the machine's load: only then do
      // the next pictures show it.
      ASSERT_TRUE(desktop->waitForClient(
          *clients.back(), "SHOWN " + std::to_string(made[i].width) + "x" + std::to_string(made[i].height), 60s))
          << "screen " << i;
    }
    const auto tiles = model->liveCapture()->tileFrames();
    ASSERT_EQ(tiles.size(), made.size());
    std::vector<unsigned char> rgb;
    const std::vector<unsigned> shown(std::begin(colours), std::begin(colours) + count);
    ASSERT_TRUE(waitForColours(shown, rgb)) << model->error().value_or(model->phase());

    stopOnTheClock();
    EXPECT_FALSE(model->error());
    EXPECT_TRUE(restored()) << ::testing::PrintToString(placed());
    // The monitors go after the channel's farewell, and however long the
    // compositor takes over them, the TV reads it.
    EXPECT_TRUE(tvReadStop());
    model.reset();
    clients.clear();

    ASSERT_FALSE(rgb.empty());
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const unsigned char* px = tileCentre(rgb, tiles, i);
      SCOPED_TRACE(::testing::Message() << "tile " << i);
      EXPECT_NEAR(px[0], (colours[i] >> 16) & 0xff, 16);
      EXPECT_NEAR(px[1], (colours[i] >> 8) & 0xff, 16);
      EXPECT_NEAR(px[2], colours[i] & 0xff, 16);
    }
  }

  // Tile i's centre in a decoded 1920 × 1080 picture (one screen fills it).
  static const unsigned char* tileCentre(const std::vector<unsigned char>& rgb,
                                         const std::vector<std::optional<Rect>>& tiles, std::size_t i) {
    const Rect tile = tiles[i].value_or(Rect{0, 0, 1920, 1080});
    const int x = static_cast<int>(tile.x + tile.width / 2);
    const int y = static_cast<int>(tile.y + tile.height / 2);
    return rgb.data() + (static_cast<std::size_t>(y) * 1920 + x) * 3;
  }

  // Whether the TV's pictures show colour i in tile i, for every tile. A
  // busy machine draws, captures and encodes the windows late: the pictures
  // are decoded again every dozen until they show them. `rgb`: the last
  // picture decoded.
  ::testing::AssertionResult waitForColours(const std::vector<unsigned>& colours, std::vector<unsigned char>& rgb) {
    const auto tiles = model->liveCapture()->tileFrames();
    if (tiles.size() < colours.size()) return ::testing::AssertionFailure() << tiles.size() << " tiles only";
    auto near = [](int a, unsigned b) { return std::abs(a - static_cast<int>(b & 0xff)) <= 16; };
    auto showsColours = [&] {
      if (rgb.empty()) return false;
      for (std::size_t i = 0; i < colours.size(); ++i) {
        const unsigned char* px = tileCentre(rgb, tiles, i);
        if (!near(px[0], colours[i] >> 16) || !near(px[1], colours[i] >> 8) || !near(px[2], colours[i])) return false;
      }
      return true;
    };
    rgb.clear();
    return waitForEvent("the windows' colours on the TV", showsColours, [&] {
      // A key frame to start the decoding from.
      model->liveCapture()->requestKeyFrame();
      const std::size_t seen = simulator.frames(0).size();
      if (serve("a dozen more pictures on the TV", [&] { return simulator.frames(0).size() >= seen + 12; })) {
        rgb = lastPicture(1920, 1080);
      }
    });
  }

  std::unique_ptr<WaylandDesktop> desktop;
  std::unique_ptr<platform::MutterDisplayConfig> layout;
  std::shared_ptr<platform::PortalDisplayServer> server;
  std::vector<std::unique_ptr<BackgroundProcess>> clients;
  std::vector<Placed> before;
  base::Handle<> started;
};

// Above 100 % the monitors show the tiles' point size (the HiDPI pixel size
// is only recorded, as on X11); a text-size change while casting resizes
// them in place, the pictures keep coming, and the stop removes them.
TEST_F(WaylandExtendedTest, TextSizeChangesResizeTheMonitorsLive) {
  live(2, DisplayPosition::right, 150);
  if (HasFatalFailure()) return;
  for (const auto& screen : screens()) {
    EXPECT_EQ(screen.width, 640) << screen;
    EXPECT_EQ(screen.height, 720) << screen;
  }
  const std::int64_t generation = model->generation();
  model->setReadability(DisplayReadability(100));
  queue.advance(150ms);
  ASSERT_TRUE(serve("the screens at 100 %", [&] { return model->livePlan()->readability.percent() == 100 && settled(); }))
      << ::testing::PrintToString(log.lines());
  const auto resized = screens();
  ASSERT_EQ(resized.size(), 2u);
  for (const auto& screen : resized) {
    EXPECT_EQ(screen.width, 960) << screen;
    EXPECT_EQ(screen.height, 1080) << screen;
    EXPECT_GE(screen.x, 1280) << screen;
  }
  // Side by side, without a gap.
  EXPECT_EQ(std::min(resized[0].x, resized[1].x) + 960, std::max(resized[0].x, resized[1].x));
  for (const auto& screen : resized) clients.push_back(desktop->showColour(0x808080, false, std::pair{screen.x, screen.y}));
  const std::size_t now = simulator.frames(0).size();
  EXPECT_TRUE(serve("four more pictures on the TV", [&] { return simulator.frames(0).size() >= now + 4; }));
  EXPECT_EQ(model->generation(), generation) << model->error().value_or("");
  stopOnTheClock();
  EXPECT_TRUE(restored()) << ::testing::PrintToString(placed());
}

// A live change puts the screens where a start with the new settings puts
// them (four screens stay a 2 × 2 grid on their side), and each window stays
// on its screen: the TV keeps showing each in its tile. The text size goes
// 100 % → 150 % and back, then the screens move below the desktop.
// Disabled until a text-size change keeps the windows: the grid holds, but
// mutter 43 moves the fullscreen windows to the desktop's own monitor when
// the virtual monitors' streams take their new size (they are given
// 1280 × 720, the main monitor's size, instead of 640 × 360).
TEST_F(WaylandExtendedTest, DISABLED_LiveChangesKeepTheGridAndEachWindowOnItsScreen) {
  live(4, DisplayPosition::right, 100);
  if (HasFatalFailure()) return;
  const std::vector<unsigned> colours{0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
  const auto made = screens();
  ASSERT_EQ(made.size(), 4u);
  for (std::size_t i = 0; i < made.size(); ++i) {
    clients.push_back(desktop->showColour(colours[i], false, std::pair{made[i].x, made[i].y}));
    ASSERT_TRUE(desktop->waitForClient(
        *clients.back(), "SHOWN " + std::to_string(made[i].width) + "x" + std::to_string(made[i].height), 60s))
        << "screen " << i;
  }
  std::vector<unsigned char> rgb;
  ASSERT_TRUE(waitForColours(colours, rgb)) << "before any change";
  const std::int64_t generation = model->generation();

  struct Change {
    std::int64_t percent;
    DisplayPosition side;
  };
  for (const Change change : {Change{150, DisplayPosition::right}, Change{100, DisplayPosition::right},
                              Change{100, DisplayPosition::below}}) {
    SCOPED_TRACE(::testing::Message() << change.percent << " %, side " << static_cast<int>(change.side));
    model->setReadability(DisplayReadability(change.percent));
    model->setPlacement(change.side);
    queue.advance(150ms);
    ASSERT_TRUE(serve([&] {
      return model->livePlan()->readability.percent() == change.percent && !model->settling() &&
             !server->configuring();
    })) << ::testing::PrintToString(log.lines());
    const auto frames = model->livePlan()->desktopFrames(change.side);
    const auto now = screens();
    ASSERT_EQ(now.size(), 4u);
    ASSERT_EQ(frames.size(), 4u);
    // A fullscreen window that stays on its screen takes the screen's new
    // size; one moved elsewhere takes that other monitor's.
    bool followed = true;
    for (std::size_t i = 0; i < now.size(); ++i) {
      const std::string size = std::to_string(now[i].width) + "x" + std::to_string(now[i].height);
      const bool resized = desktop->waitForClient(*clients[i], "RESIZED " + size, 30s) ||
                           desktop->clientSaid(*clients[i], "SHOWN " + size) > 0;
      EXPECT_TRUE(resized) << "window " << i << " left its screen";
      followed = followed && resized;
    }
    Placed desk;
    for (const auto& p : placed()) {
      if (p.connector == before.front().connector) desk = p;
    }
    for (std::size_t i = 0; i < now.size(); ++i) {
      const Rect& frame = frames.at(static_cast<std::int64_t>(i));
      SCOPED_TRACE(::testing::PrintToString(now));
      EXPECT_EQ(now[i].width, frame.width) << "screen " << i;
      EXPECT_EQ(now[i].height, frame.height) << "screen " << i;
      EXPECT_EQ(now[i].x - now[0].x, frame.x - frames.at(0).x) << "screen " << i;
      EXPECT_EQ(now[i].y - now[0].y, frame.y - frames.at(0).y) << "screen " << i;
      if (change.side == DisplayPosition::right) {
        EXPECT_GE(now[i].x, desk.x + desk.width) << "screen " << i;
      } else {
        EXPECT_GE(now[i].y, desk.y + desk.height) << "screen " << i;
      }
    }
    if (followed) {
      EXPECT_TRUE(waitForColours(colours, rgb)) << "each window in its tile";
    }
  }
  EXPECT_EQ(model->generation(), generation) << model->error().value_or("");
  stopOnTheClock();
  EXPECT_TRUE(restored()) << ::testing::PrintToString(placed());
}

// The window keeps answering while the compositor makes a screen: with the
// compositor stopped, the start waits for its screen without holding the
// main queue, which runs a task posted meanwhile (the one that lets the
// compositor go on); the session then starts on that screen.
TEST_F(WaylandExtendedTest, TheMainQueueTurnsWhileTheCompositorMakesAScreen) {
  before = placed();
  extended(1, "fullHD1080", 100);
  desktop->pauseCompositor(true);
  started = startSelected();
  ASSERT_TRUE(serve("the screen made", [&] { return !model->virtualDisplays().empty() || model->error(); }));
  EXPECT_FALSE(model->error()) << *model->error() << " " << ::testing::PrintToString(log.lines());
  bool ranWhileMaking = false;
  queue.post([&] {
    ranWhileMaking = model->liveDisplayIDs().empty() && server->onlineDisplays()->size() == 1;
    desktop->pauseCompositor(false);
  });
  ASSERT_TRUE(serve("the stream's start", [&] { return model->streaming() || model->error(); }))
      << model->phase() << " " << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(ranWhileMaking);
  EXPECT_FALSE(model->error()) << *model->error();
  EXPECT_EQ(screens().size(), 1u);
  stopOnTheClock();
  EXPECT_TRUE(restored()) << ::testing::PrintToString(placed());
}

// A quit while the compositor (here stopped) makes a screen, as the
// program quits: the session stops, which ends the start's wait for its
// screen at once; then the model and the display service go without
// waiting for the compositor (a wait would last the portal's limit of
// seconds). Nothing leaks, and the monitor made meanwhile goes once the
// compositor is back.
TEST_F(WaylandExtendedTest, AQuitWhileAScreenIsMadeLeavesNothing) {
  before = placed();
  extended(1, "fullHD1080", 100);
  desktop->pauseCompositor(true);
  started = startSelected();
  ASSERT_TRUE(serve([&] { return !model->virtualDisplays().empty() || model->error(); }));
  ASSERT_FALSE(model->error()) << *model->error();
  stopOnTheClock();
  EXPECT_TRUE(started.done()) << "the start still waits for its screen";
  model.reset();
  queue.runUntilIdle();
  const auto start = std::chrono::steady_clock::now();
  installDesktop(nullptr);
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the quit waited for the compositor";
  desktop->pauseCompositor(false);
  EXPECT_TRUE(waitUntil([&] { return placed() == before; }, 60s)) << ::testing::PrintToString(placed());
}

// Every text size, on one, two and four screens: each monitor shows its
// tile's point size, then the size of another text size set while casting,
// and the session goes on; the stop leaves the first layout. Each size is a
// start or a target for each count, growing and shrinking.
struct TextSizes {
  std::int64_t count, percent, then;
};

class WaylandTextSizeTest : public WaylandExtendedTest, public ::testing::WithParamInterface<TextSizes> {
 protected:
  // The point sizes of the session's plan, in tile order.
  std::vector<std::pair<int, int>> planned() {
    std::vector<std::pair<int, int>> sizes;
    const TilePlan plan = *model->livePlan();
    for (std::int64_t tile = 0; tile < plan.count; ++tile) {
      const auto points = VirtualScreen::points(plan.raster(tile));
      sizes.emplace_back(static_cast<int>(points.width), static_cast<int>(points.height));
    }
    return sizes;
  }
  std::vector<std::pair<int, int>> shownSizes() {
    std::vector<std::pair<int, int>> sizes;
    for (const auto& screen : screens()) sizes.emplace_back(screen.width, screen.height);
    return sizes;
  }
  // The compositor shows every screen in its planned size, right of the desktop.
  void expectPlannedScreens() {
    EXPECT_EQ(shownSizes(), planned());
    for (const auto& screen : screens()) EXPECT_GE(screen.x, before.front().width) << screen;
  }
};

TEST_P(WaylandTextSizeTest, ScreensStartAndChangeInTheirTileSize) {
  const TextSizes sizes = GetParam();
  live(sizes.count, DisplayPosition::right, sizes.percent);
  if (HasFatalFailure()) return;
  const std::int64_t generation = model->generation();
  expectPlannedScreens();
  model->setReadability(DisplayReadability(sizes.then));
  queue.advance(150ms);
  ASSERT_TRUE(serve("the screens in their new size", [&] { return model->livePlan()->readability.percent() == sizes.then && settled(); }))
      << ::testing::PrintToString(log.lines());
  expectPlannedScreens();
  EXPECT_EQ(model->generation(), generation) << model->error().value_or("");
  stopOnTheClock();
  EXPECT_FALSE(model->error()) << *model->error();
  EXPECT_TRUE(restored()) << ::testing::PrintToString(placed());
}

INSTANTIATE_TEST_SUITE_P(
    Screens, WaylandTextSizeTest,
    ::testing::Values(TextSizes{1, 100, 150}, TextSizes{1, 115, 200}, TextSizes{1, 150, 100}, TextSizes{1, 200, 115},
                      TextSizes{2, 100, 200}, TextSizes{2, 115, 150}, TextSizes{2, 150, 115}, TextSizes{2, 200, 100},
                      TextSizes{4, 100, 150}, TextSizes{4, 115, 200}, TextSizes{4, 150, 115},
                      TextSizes{4, 200, 100}),
    [](const auto& info) {
      return std::to_string(info.param.count) + "At" + std::to_string(info.param.percent) + "Then" +
             std::to_string(info.param.then);
    });

// The user's stop of a cast of one, two or four screens, with the portal
// answering or answering nothing (stopped): no turn of the main thread
// waits for it (a wait would last the portal calls' limit of seconds), the
// TV still gets its STOP, and once the portal answers again the screens go
// and the desktop has its first layout.
struct StopCase {
  std::int64_t count;
  bool portalStopped;
};

class WaylandStopTest : public WaylandExtendedTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(WaylandStopTest, NeverHoldsTheMainThread) {
  const StopCase c = GetParam();
  live(c.count, DisplayPosition::right);
  if (HasFatalFailure()) return;
  desktop->pausePortal(c.portalStopped);
  using Clock = std::chrono::steady_clock;
  Clock::duration longest{};
  auto stopped = base::spawn(queue, model->stop());
  for (int i = 0; i < 300 && !stopped.done(); ++i) {
    auto last = Clock::now();
    auto turn = [&] {
      const auto now = Clock::now();
      longest = std::max(longest, now - last);
      last = now;
    };
    queue.advance(100ms);
    turn();
    // Between two checks: one round of work, and a wait of at most 20 ms
    // for the sockets.
    queue.runUntil(
        [&] {
          turn();
          return stopped.done();
        },
        20ms);
    turn();
  }
  ASSERT_TRUE(stopped.done());
  std::printf("longest turn of the main thread during the stop: %.1f ms\n",
              std::chrono::duration<double, std::milli>(longest).count());
  EXPECT_LT(longest, 1s) << "the main thread waited for the portal";
  EXPECT_TRUE(tvReadStop());
  desktop->pausePortal(false);
  EXPECT_TRUE(restored()) << ::testing::PrintToString(placed());
}

INSTANTIATE_TEST_SUITE_P(Screens, WaylandStopTest,
                         ::testing::Values(StopCase{2, true}, StopCase{4, true}, StopCase{1, false}),
                         [](const auto& info) {
                           return std::to_string(info.param.count) +
                                  (info.param.portalStopped ? "WithThePortalStopped" : "WithThePortalAnswering");
                         });

// Where the portal advertises no virtual source and is not GNOME's (which
// restores virtual streams it does not advertise), no virtual display is
// offered, and the extended mode says why.
TEST_F(WaylandExtendedTest, APortalWithoutVirtualMonitorsOffersNoExtendedScreens) {
  std::string whyNot;
  auto elsewhere = platform::PortalDisplayServer::connect(queue, {.busAddress = desktop->busAddress(), .desktop = "sway"},
                                                          whyNot);
  ASSERT_TRUE(elsewhere) << whyNot;
  EXPECT_FALSE(elsewhere->virtualDisplaysAvailable());
  EXPECT_FALSE(elsewhere->createVirtualDisplay({}));
  installDesktop(elsewhere);
  create();
  model->setMode(CastMode::extended);
  EXPECT_EQ(model->startUnavailableReason(),
            "Le second écran n’est pas disponible sur cet ordinateur : son bureau ne sait pas créer d’écran virtuel "
            "(il faut X11, ou GNOME sous Wayland).");
}

// A monitor that does not come: the portal is gone when the start asks for
// it. The start ends with the text of a screen that could not be made, and
// the desktop keeps its layout.
TEST_F(WaylandExtendedTest, AScreenThePortalDoesNotMakeEndsTheStartWithItsSize) {
  before = placed();
  extended(2, "fullHD1080", 100);
  desktop->stopPortal();
  started = startSelected();
  ASSERT_TRUE(serve("the start's failure", [&] { return model->error().has_value(); })) << model->phase();
  EXPECT_EQ(*model->error(), "L’écran virtuel 960 × 1080 n’a pas pu être créé. Essaie le 720p ou le mode Écran.");
  EXPECT_TRUE(model->liveDisplayIDs().empty());
  EXPECT_EQ(placed(), before);
}

// A process that holds a virtual monitor and dies leaves nothing behind:
// its portal session ends with its bus connection, and the compositor
// removes the monitor. The holder is this test program, run again.
constexpr char kHolderVariable[] = "PELORIN_TEST_HOLD_VIRTUAL_MONITOR";

TEST(WaylandVirtualMonitorHolder, HoldsAMonitorUntilKilled) {
  const char* bus = std::getenv(kHolderVariable);
  if (!bus) GTEST_SKIP() << "run by KilledHolderLeavesNoMonitor only";
  const std::string token = platform::grantGnomeVirtualMonitor(bus);
  ASSERT_FALSE(token.empty());
  std::string whyNot;
  auto monitor = platform::PortalVirtualMonitor::open(
      {.busAddress = bus, .types = platform::kPortalVirtual | platform::kPortalMonitor, .restoreToken = token,
       .width = 800, .height = 600},
      10s, whyNot);
  ASSERT_TRUE(monitor) << whyNot;
  std::printf("HOLDING\n");
  std::fflush(stdout);
  for (;;) pause();
}

TEST_F(WaylandExtendedTest, AKilledHolderLeavesNoMonitor) {
  before = placed();
  ASSERT_EQ(before.size(), 1u);
  std::vector<std::string> command{"env"};
  for (const auto& entry : desktop->environment()) command.push_back(entry);
  command.push_back(std::string(kHolderVariable) + "=" + desktop->busAddress());
  command.insert(command.end(),
                 {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=WaylandVirtualMonitorHolder.*"});
  TempDir temp;
  auto holder = std::make_unique<BackgroundProcess>(command, temp / "holder.log");
  auto shown = [&](std::size_t count) {
    return waitUntil([&] { return placed().size() == count; }, 30s);
  };
  ASSERT_TRUE(shown(2)) << "the holder made no monitor";
  const auto made = placed().back();
  EXPECT_EQ(made.width, 800);
  EXPECT_EQ(made.height, 600);
  kill(holder->pid(), SIGKILL);
  EXPECT_TRUE(shown(1)) << "the monitor outlived its holder";
  EXPECT_EQ(placed(), before);
}

TEST_F(WaylandExtendedTest, OneScreenOnTheRight) { castAndStop(1, DisplayPosition::right, 1920, 1080); }

TEST_F(WaylandExtendedTest, TwoScreensOnTheLeft) { castAndStop(2, DisplayPosition::left, 960, 1080); }

TEST_F(WaylandExtendedTest, FourScreensBelow) { castAndStop(4, DisplayPosition::below, 960, 540); }

}  // namespace
}  // namespace pelorin::testing
