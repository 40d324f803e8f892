// Extended screens on real X servers through the real model: the screens
// appear beside the desktop in xrandr, the capture lists them, their pictures
// reach the receiver simulator and decode at the session size, and the first
// layout returns after the stop.
#include <unistd.h>

#include <fstream>
#include <future>

#include "model/extended/extended_fixture.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "platform/display/x11/x11_display_server.h"
#include "capture/patient_encoder.h"
#include "displays/display_events.h"
#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"
#include "support/event_wait.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_painter.h"
#include "support/x_server.h"
#include "support/xrandr_monitors.h"

namespace pelorin::testing {
namespace {

class X11ExtendedTest : public ExtendedSessionTest {
 protected:
  void startOn(std::unique_ptr<TestXServer> x) {
    xserver = std::move(x);
    ASSERT_TRUE(xserver->running()) << xserver->failure();
    server = platform::X11DisplayServer::connect(queue, xserver->display().c_str());
    ASSERT_TRUE(server) << "no RandR 1.5 on " << xserver->display();
    installDesktop(server);
    service = std::make_shared<platform::X11CaptureService>(xserver->display());
    // What the TV gets is checked here, not how fast: a picture a busy machine
    // takes seconds over is no stalled encoder.
    encoderFactory = patientEncoders();
    // The X11 capture takes no sound.
    environment = {{"ORVANTA_NO_AUDIO", "1"}};
    painter = std::make_unique<XPainter>(xserver->display());
  }

  void TearDown() override {
    ExtendedSessionTest::TearDown();
    painter.reset();
    server.reset();
    xserver.reset();
  }

  std::vector<XrandrMonitor> monitors() { return xrandrMonitors(xserver->display()); }

  // Paints, moves the clock by 33 ms and serves the sockets until `done`.
  ::testing::AssertionResult runPainting(const std::function<bool()>& done,
                                         std::source_location where = std::source_location::current()) {
    return waitForEvent(eventAwaitedAt(where), done, [&] {
      // A new shade over the whole root: every screen has something new.
      painter->fill(0, 0, 8192, 8192, 0x203040 + (shade++ % 32) * 0x040302);
      queue.advance(33ms);
      queue.runUntil(done, 30ms);
    });
  }

  // One session of `count` screens at `percent`: each screen a monitor on the
  // right of the desktop in its point size, listed by the capture, its
  // pictures decoded at 1920 × 1080; after the stop, the first layout.
  void castAndStop(std::int64_t count, std::int64_t percent, std::int64_t tileWidth, std::int64_t tileHeight) {
    SCOPED_TRACE(::testing::Message() << count << " screens at " << percent << " %");
    const auto before = monitors();
    ASSERT_FALSE(before.empty());
    const int desktopRight = before.front().x + before.front().width;
    extended(count, "fullHD1080", percent);
    auto started = startSelected();
    ASSERT_TRUE(runPainting([&] { return model->streaming() && simulator.frames(0).size() >= 12; }))
        << model->phase() << " / " << model->error().value_or("");

    const auto during = monitors();
    ASSERT_EQ(during.size(), before.size() + static_cast<std::size_t>(count));
    const int width = static_cast<int>(percent == 100 ? tileWidth : tileWidth * 2 / 3);
    const int height = static_cast<int>(percent == 100 ? tileHeight : tileHeight * 2 / 3);
    for (const auto& monitor : during) {
      if (std::find(before.begin(), before.end(), monitor) != before.end()) continue;
      EXPECT_EQ(monitor.width, width) << monitor;
      EXPECT_EQ(monitor.height, height) << monitor;
      EXPECT_GE(monitor.x, desktopRight) << monitor;
    }

    const std::vector<std::uint32_t> ids = model->liveDisplayIDs();
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(count));
    // What the capture lists (the model reads no sources while busy).
    auto answered = std::make_shared<std::promise<platform::CaptureService::ContentResult>>();
    auto content = answered->get_future();
    service->shareableContent(true, false, [answered](platform::CaptureService::ContentResult result) {
      answered->set_value(std::move(result));
    });
    ASSERT_EQ(content.wait_for(10s), std::future_status::ready);
    const auto result = content.get();
    ASSERT_TRUE(std::holds_alternative<platform::ShareableContent>(result));
    const auto& listed = std::get<platform::ShareableContent>(result).displays;
    for (std::uint32_t id : ids) {
      EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                              [&](const platform::ShareableDisplay& d) { return d.displayID == id; }))
          << "display " << id << " not listed";
    }

    stopOnTheClock();
    EXPECT_FALSE(model->error());
    EXPECT_EQ(monitors(), before);
    model.reset();

    const auto received = simulator.frames(0);
    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(received.front().keyFrame);
    TempDir temp;
    const std::string path = (temp / "tv.h264").string();
    {
      std::ofstream out(path, std::ios::binary);
      for (const auto& frame : received) {
        out.write(reinterpret_cast<const char*>(frame.payload.data()),
                  static_cast<std::streamsize>(frame.payload.size()));
      }
    }
    const auto decoded = runProcess({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"});
    EXPECT_EQ(decoded.exitCode, 0) << decoded.errors;
    const auto probe = runProcess({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                   "stream=width,height", "-of", "csv=p=0", path});
    ASSERT_EQ(probe.exitCode, 0) << probe.errors;
    EXPECT_EQ(probe.output.substr(0, probe.output.find_first_of("\r\n")), "1920,1080");
  }

  std::unique_ptr<TestXServer> xserver;
  std::shared_ptr<platform::X11DisplayServer> server;
  std::unique_ptr<XPainter> painter;
  std::uint32_t shade = 0;
};

class XorgDummyExtendedTest : public X11ExtendedTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver runs as root only";
    startOn(TestXServer::xorgDummy());
  }
};

TEST_F(XorgDummyExtendedTest, OneTwoAndFourScreensAtFullSizeText) {
  castAndStop(1, 100, 1920, 1080);
  castAndStop(2, 100, 960, 1080);
  castAndStop(4, 100, 960, 540);
}

// Above 100 % X shows the screens at their point size (the HiDPI pixel size
// is only recorded); the capture grabs that and scales it into the tile.
TEST_F(XorgDummyExtendedTest, OneTwoAndFourScreensAtLargerText) {
  castAndStop(1, 150, 1920, 1080);
  castAndStop(2, 150, 960, 1080);
  castAndStop(4, 150, 960, 540);
}

// Live changes of a running session on Xorg: the real display service takes
// them in place, the real capture follows, the pictures keep coming.
class XorgDummyLiveTest : public XorgDummyExtendedTest {
 protected:
  // Live on `count` screens at full-size text, the start's settling over.
  void live(std::int64_t count) {
    desktop = monitors();
    ASSERT_EQ(desktop.size(), 1u);
    extended(count, "fullHD1080", 100);
    started = startSelected();
    ASSERT_TRUE(runPainting([&] { return model->streaming() && simulator.frames(0).size() >= 4; }))
        << model->phase() << " / " << model->error().value_or("");
    ASSERT_TRUE(runPainting([&] { return !model->settling(); })) << "the start's arrangement never settled";
    ASSERT_EQ(screens().size(), static_cast<std::size_t>(count));
  }

  // The session's screens as xrandr lists them: the monitors the desktop
  // did not have.
  std::vector<XrandrMonitor> screens() {
    std::vector<XrandrMonitor> made;
    for (const auto& monitor : monitors()) {
      if (std::none_of(desktop.begin(), desktop.end(), [&](const auto& d) { return d.name == monitor.name; })) {
        made.push_back(monitor);
      }
    }
    return made;
  }
  XrandrMonitor primary() {
    for (const auto& monitor : monitors()) {
      if (monitor.primary) return monitor;
    }
    ADD_FAILURE() << "no primary monitor";
    return {};
  }

  // Configuration transactions this process completed on the display server.
  static std::int64_t transactionCount() {
    auto& events = DisplayEvents::shared();
    std::lock_guard guard(events.lock);
    return events.transactionCount;
  }

  // More pictures reach the TV after this point, through the same session.
  void picturesKeepComing() {
    const std::int64_t generation = model->generation();
    const std::size_t now = simulator.frames(0).size();
    EXPECT_TRUE(runPainting([&] { return simulator.frames(0).size() >= now + 4; }))
        << model->error().value_or(model->phase());
    // A session that ended says why.
    EXPECT_EQ(model->generation(), generation) << model->error().value_or("");
    EXPECT_TRUE(model->streaming());
    EXPECT_EQ(received("LAUNCH"), 1u);
  }

  std::vector<XrandrMonitor> desktop;
  base::Handle<> started;
};

TEST_F(XorgDummyLiveTest, TextSizeTwiceWithin150msReachesTheServerOnceWithTheSecondValue) {
  live(1);
  const auto before = monitors();
  ASSERT_EQ(screens().front().width, 1920);
  const std::int64_t transactions = transactionCount();
  model->setReadability(DisplayReadability(125));
  queue.advance(100ms);
  model->setReadability(DisplayReadability(150));
  // Where the first change would have landed: X has seen nothing yet.
  queue.advance(149ms);
  queue.runUntilIdle();
  EXPECT_EQ(monitors(), before);
  queue.advance(1ms);
  ASSERT_TRUE(queue.runUntil([&] { return model->livePlan()->readability.percent() == 150; }, 10s))
      << ::testing::PrintToString(log.lines());
  // One configuration of the X server, with the second value: at 150 % the
  // screen shows two thirds of 1920 × 1080 in points.
  EXPECT_EQ(transactionCount(), transactions + 1);
  const auto after = screens();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.front().width, 1280);
  EXPECT_EQ(after.front().height, 720);
  EXPECT_EQ(model->reconnection().request->profile.readability.percent(), 150);
  picturesKeepComing();
}

TEST_F(XorgDummyLiveTest, APlacementChangeMovesTheScreensAndKeepsTheTiles) {
  live(2);
  const auto frames = model->liveCapture()->tileFrames();
  const auto regions = model->liveCapture()->cursor()->regions();
  for (const auto& screen : screens()) ASSERT_GE(screen.x, primary().x + primary().width) << screen;
  model->setPlacement(DisplayPosition::left);
  queue.advance(150ms);
  ASSERT_TRUE(runPainting([&] { return !model->settling(); }));
  const auto moved = screens();
  ASSERT_EQ(moved.size(), 2u);
  SCOPED_TRACE(::testing::PrintToString(log.lines()));
  for (const auto& screen : moved) {
    // Left of the desktop, at their own size.
    EXPECT_LE(screen.x + screen.width, primary().x) << screen;
    EXPECT_EQ(screen.width, 960) << screen;
  }
  EXPECT_EQ(model->liveCapture()->tileFrames(), frames);
  EXPECT_EQ(model->liveCapture()->cursor()->regions(), regions);
  picturesKeepComing();
}

TEST_F(XorgDummyLiveTest, HidingOneOfTwoTilesGivesTheCaptureTheNewFrames) {
  live(2);
  hideTheSecondOfTwoTiles();
  picturesKeepComing();
}

TEST_F(X11ExtendedTest, OnXvfbAScreenIsAMonitorOverNewRoom) {
  startOn(TestXServer::xvfb(3840, 2160));
  if (HasFatalFailure()) return;
  // The only output takes 1920 × 1080 of a larger screen, leaving room on the right.
  xrandr(xserver->display(),
         {"--newmode", "m1920", "148.5", "1920", "2008", "2052", "2200", "1080", "1084", "1089", "1125"});
  xrandr(xserver->display(), {"--addmode", "screen", "m1920"});
  xrandr(xserver->display(), {"--output", "screen", "--mode", "m1920", "--fb", "1920x1080"});
  server->refresh();
  castAndStop(1, 100, 1920, 1080);
}

}  // namespace
}  // namespace pelorin::testing
