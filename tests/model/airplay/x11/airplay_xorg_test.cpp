// The model's AirPlay road on Xorg with the dummy driver, with the real
// display service, capture and Qt canvas window: once the simulated
// receiver's TV mirrors the canvas, the canvas output shows the extended
// screens composited side by side, as xwd reads the screen back.
#include <unistd.h>

#include <QApplication>
#include <cstdlib>

#include "model/airplay/airplay_fixture.h"
#include "platform/canvas/qt/qt_canvas.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "platform/display/x11/x11_display_server.h"
#include "support/event_wait.h"
#include "support/process.h"
#include "support/x_painter.h"
#include "support/x_server.h"
#include "support/xrandr_monitors.h"
#include "support/xwd.h"

// Qt on X11 keeps D-Bus and font caches until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libfontconfig.so\n"; }

namespace pelorin::testing {
namespace {

class XorgAirPlayTest : public AirPlaySessionTest {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    xserver_ = TestXServer::xorgDummy().release();
    if (!xserver_->running()) return;
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("DISPLAY", QByteArray::fromStdString(xserver_->display()));
    static int argc = 1;
    static char name[] = "model_airplay_x11_tests";
    static char* argv[] = {name, nullptr};
    application_ = new QApplication(argc, argv);  // lives as long as the process
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver runs as root only";
    ASSERT_TRUE(xserver_->running()) << xserver_->failure();
    x11 = platform::X11DisplayServer::connect(queue, xserver_->display().c_str());
    ASSERT_TRUE(x11) << "no RandR 1.5 on " << xserver_->display();
    installDesktop(x11);
    service = std::make_shared<platform::X11CaptureService>(xserver_->display());
    airPlayServices.canvas = platform::QtCanvasService::make(x11, queue);
    ASSERT_TRUE(airPlayServices.canvas);
    painter = std::make_unique<XPainter>(xserver_->display());
    airPlayServices.simulatedReceiver = true;
    receiver = std::make_unique<platform::SimAirPlayReceiver>(queue, x11);
  }

  void TearDown() override {
    AirPlaySessionTest::TearDown();
    painter.reset();
    airPlayServices = {};
    x11.reset();
  }

  // Serves Qt's events, the X connection and the main queue, moving the
  // clock by 50 ms a round, until `done`.
  ::testing::AssertionResult pump(const std::function<bool()>& done,
                                  std::source_location where = std::source_location::current()) {
    return waitForEvent(eventAwaitedAt(where), done, [&] {
      if (paint) paint();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      queue.advance(50ms);
      queue.runUntil(done, 20ms);
    });
  }

  std::optional<platform::DisplayInfo> ourDisplay(std::uint32_t product) {
    x11->refresh();
    for (const auto& info : x11->onlineDisplayInfos().value_or(std::vector<platform::DisplayInfo>{})) {
      if (info.vendor == AirPlay::ownVendor && info.model == product) return info;
    }
    return std::nullopt;
  }

  static inline TestXServer* xserver_ = nullptr;
  static inline QApplication* application_ = nullptr;

  std::shared_ptr<platform::X11DisplayServer> x11;
  std::unique_ptr<XPainter> painter;
  std::function<void()> paint;
};

TEST_F(XorgAirPlayTest, TheMirroredCanvasShowsTheTwoScreensSideBySide) {
  withAirPlayTV(2);
  auto starting = startSelected();
  ASSERT_TRUE(pump([&] { return starting.done(); })) << model->phase();
  ASSERT_FALSE(model->error()) << *model->error();
  ASSERT_TRUE(model->airPlayWaiting());
  const std::vector<std::uint32_t> screens = model->liveDisplayIDs();
  ASSERT_EQ(screens.size(), 2u);

  // Desktop points are X root pixels shifted by the primary monitor's place.
  XrandrMonitor primary;
  for (const auto& monitor : xrandrMonitors(xserver_->display())) {
    if (monitor.primary) primary = monitor;
  }
  const auto rootRect = [&](std::uint32_t id) {
    const auto bounds = x11->display(id).value().bounds;
    return platform::DisplayRect{bounds.x + primary.x, bounds.y + primary.y, bounds.width, bounds.height};
  };
  // Each screen in a colour of its own, painted again every round.
  const std::uint32_t colours[] = {0xC83C28, 0x2864C8};
  paint = [&] {
    for (std::size_t i = 0; i < screens.size(); ++i) {
      const auto r = rootRect(screens[i]);
      painter->fill(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width),
                    static_cast<int>(r.height), colours[i]);
    }
  };

  ASSERT_TRUE(receiver->startMirroring(kTVName, platform::SimAirPlayReceiver::Kind::entireScreen));
  ASSERT_TRUE(pump([&] { return model->streaming() && model->airPlayLink() == AirPlayLink::mirroringCanvas; }))
      << model->phase() << " / " << model->error().value_or("");
  const auto canvas = ourDisplay(2);
  ASSERT_TRUE(canvas);
  EXPECT_EQ(canvas->name, AirPlay::canvasName());
  const auto tv = x11->display(*receiver->tvDisplay());
  ASSERT_TRUE(tv);
  EXPECT_EQ(tv->mirrorsId, canvas->id);

  // The reference: the left half of the canvas is screen 0, the right half
  // screen 1, each whole (960 × 1080 in 1920 × 1080).
  const auto at = rootRect(canvas->id);
  auto matches = [&](const Xwd& dump, int x, int y, std::uint32_t rgb) {
    const Rgb pixel = dump.at(static_cast<int>(at.x) + x, static_cast<int>(at.y) + y);
    // The picture went through video-range 4:2:0 and back.
    return std::abs(pixel.r - static_cast<int>(rgb >> 16)) <= 12 &&
           std::abs(pixel.g - static_cast<int>(rgb >> 8 & 0xFF)) <= 12 &&
           std::abs(pixel.b - static_cast<int>(rgb & 0xFF)) <= 12;
  };
  struct Sample {
    int x, y;
    std::uint32_t rgb;
  };
  std::vector<Sample> samples;
  for (int y : {40, 540, 1040}) {
    for (int x : {40, 480, 900}) samples.push_back({x, y, colours[0]});
    for (int x : {1020, 1440, 1880}) samples.push_back({x, y, colours[1]});
  }
  Xwd dump("");
  std::string mismatch;
  const auto shown = pump(
      [&] {
        dump = Xwd(runProcess({"env", "DISPLAY=" + xserver_->display(), "xwd", "-silent", "-root"}).output);
        if (!dump.valid()) return false;
        for (const auto& s : samples) {
          if (!matches(dump, s.x, s.y, s.rgb)) {
            const Rgb p = dump.at(static_cast<int>(at.x) + s.x, static_cast<int>(at.y) + s.y);
            mismatch = "at " + std::to_string(s.x) + "," + std::to_string(s.y) + ": " + std::to_string(p.r) + " " +
                       std::to_string(p.g) + " " + std::to_string(p.b);
            return false;
          }
        }
        return true;
      });
  EXPECT_TRUE(shown) << "the canvas never showed both screens; " << mismatch;

  paint = nullptr;
  stopOnTheClock();
  EXPECT_FALSE(model->error());
  EXPECT_FALSE(ourDisplay(2));
  EXPECT_FALSE(ourDisplay(1));
  receiver->stopMirroring();
}

}  // namespace
}  // namespace pelorin::testing
