// The canvas window as Qt makes it on Xorg with the dummy driver: where it
// stands, what X knows of it, what it shows, and the pointer guard keeping
// the pointer out of it. One X server and one QApplication serve every test.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <chrono>
#include <cstdint>
#include <charconv>

#include "airplay/airplay_pointer_guard.h"
#include "airplay/canvas_presenter.h"
#include "base/virtual_main_queue.h"
#include "displays/display_events.h"
#include "platform/canvas/qt/qt_canvas.h"
#include "platform/display/x11/x11_display_server.h"
#include "platform/pointer/x11/x11_pointer_source.h"
#include "support/process.h"
#include "support/x_server.h"
#include "support/xwd.h"

// Qt on X11 keeps D-Bus and font caches until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libfontconfig.so\n"; }

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using platform::DisplayId;
using platform::DisplayRect;
using testing::Rgb;
using testing::Xwd;

class CanvasXorgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    xserver_ = testing::TestXServer::xorgDummy().release();
    if (!xserver_->running()) return;
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("DISPLAY", QByteArray::fromStdString(xserver_->display()));
    static int argc = 1;
    static char name[] = "canvas_x11_tests";
    static char* argv[] = {name, nullptr};
    application_ = new QApplication(argc, argv);  // lives as long as the process
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver runs as root only";
    ASSERT_TRUE(xserver_->running()) << xserver_->failure();
    display = platform::X11DisplayServer::connect(queue, xserver_->display().c_str());
    ASSERT_TRUE(display);
    DisplayEvents::shared().start();
    canvas = platform::QtCanvasService::make(display, queue);
    ASSERT_TRUE(canvas);
    // DUMMY0 (main) and the canvas output DUMMY1 on its right.
    run({"xrandr", "--addmode", "DUMMY1", "1920x1080"});
    run({"xrandr", "--output", "DUMMY1", "--mode", "1920x1080", "--pos", "1920x0"});
    canvasId = idOf("DUMMY1");
    ASSERT_NE(canvasId, 0u);
    ASSERT_TRUE(pumpUntil([&] { return canvas->screenFrame(canvasId).has_value(); })) << "Qt has no DUMMY1 screen";
  }

  void TearDown() override {
    if (geteuid() != 0 || !xserver_ || !xserver_->running()) return;
    run({"xrandr", "--output", "DUMMY1", "--off"});
    pumpUntil([&] { return !canvas || !canvas->screenFrame(canvasId); });
  }

  std::string run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "DISPLAY=" + xserver_->display()});
    auto result = testing::runProcess(argv);
    EXPECT_EQ(result.exitCode, 0) << argv[2] << ": " << result.errors;
    return result.output;
  }

  // Serves Qt's events and the main queue until `done` (real time, waiting
  // for the X server; the limit only ends a broken test).
  bool pumpUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      queue.runUntilIdle();
      if (done()) return true;
      usleep(2000);
    }
    return false;
  }

  DisplayId idOf(const std::string& output) {
    display->refresh();
    queue.runUntilIdle();
    for (const auto& info : display->onlineDisplayInfos().value_or(std::vector<platform::DisplayInfo>{})) {
      if (info.name == output) return info.id;
    }
    return 0;
  }

  std::string windowInfo(std::uint32_t window) {
    return run({"xwininfo", "-id", std::to_string(window)});
  }

  // The integer after "<label>:" and blanks in xwininfo's output; -1 when absent.
  static int number(const std::string& text, const std::string& label) {
    const std::string key = label + ":";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      std::size_t value = at + key.size();
      const std::size_t blanks = value;
      while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
      int number = 0;
      if (value > blanks &&
          std::from_chars(text.data() + value, text.data() + text.size(), number).ec == std::errc()) {
        return number;
      }
    }
    return -1;
  }

  static inline testing::TestXServer* xserver_ = nullptr;
  static inline QApplication* application_ = nullptr;

  base::VirtualMainQueue queue;
  std::shared_ptr<platform::X11DisplayServer> display;
  std::shared_ptr<platform::QtCanvasService> canvas;
  DisplayId canvasId = 0;
};

// A 4:3 picture, its left half dark grey and its right half white.
std::shared_ptr<const video::Picture> twoTone() {
  std::shared_ptr<video::Picture> picture = video::Picture::make(640, 480);
  picture->fillBlack();
  for (int y = 0; y < picture->height(); ++y) {
    std::uint8_t* row = picture->plane(0) + y * picture->stride(0);
    for (int x = 0; x < picture->width(); ++x) row[x] = x < 320 ? 81 : 235;
  }
  return picture;
}

TEST_F(CanvasXorgTest, WindowCoversTheOutputAboveAllAndShowsThePictureLetterboxed) {
  base::TimePoint host{};
  CanvasPresenter presenter(*canvas, [&] { return host; });
  auto window = canvas->makeWindow(1920, 1080, presenter.layer());
  ASSERT_TRUE(window);
  auto frame = canvas->screenFrame(canvasId);
  ASSERT_EQ(frame, (DisplayRect{1920, 0, 1920, 1080}));
  window->setFrame(*frame);
  window->orderFront();
  const std::uint32_t id = window->windowNumber();
  ASSERT_TRUE(pumpUntil([&] { return windowInfo(id).find("IsViewable") != std::string::npos; }));

  const std::string info = windowInfo(id);
  EXPECT_EQ(number(info, "Absolute upper-left X"), 1920);
  EXPECT_EQ(number(info, "Absolute upper-left Y"), 0);
  EXPECT_EQ(number(info, "Width"), 1920);
  EXPECT_EQ(number(info, "Height"), 1080);
  EXPECT_THAT(info, ::testing::HasSubstr("Override Redirect State: yes"));
  EXPECT_EQ(window->currentDisplay(), canvasId);
  EXPECT_EQ(window->frame(), *frame);
  // Input passes through: the pointer over the canvas is over the root window.
  run({"xdotool", "mousemove", "2500", "500"});
  EXPECT_THAT(run({"xdotool", "getmouselocation"}), ::testing::Not(::testing::HasSubstr("window:" + std::to_string(id))));

  int firsts = 0;
  presenter.setOnFirstPicture([&] { ++firsts; });
  presenter.present(twoTone(), base::MediaTime::make(1, 30));
  EXPECT_EQ(firsts, 1);
  ASSERT_TRUE(pumpUntil([&] { return presenter.layer()->isReadyForMoreMediaData(); })) << "never painted";

  // 640 × 480 in 1920 × 1080: 1440 × 1080 at x 240, black bars on both sides.
  struct Sample {
    int x;
    int grey;
  } samples[] = {{5, 0}, {230, 0}, {250, 76}, {950, 76}, {970, 255}, {1670, 255}, {1690, 0}, {1915, 0}};
  Xwd dump("");
  ASSERT_TRUE(pumpUntil([&] {
    dump = Xwd(run({"xwd", "-silent", "-root"}));
    return dump.valid() && std::abs(dump.at(1920 + 970, 540).g - 255) <= 3;
  })) << "the picture never reached the screen";
  for (const auto& s : samples) {
    for (int y : {2, 540, 1077}) {
      Rgb pixel = dump.at(1920 + s.x, y);
      SCOPED_TRACE(::testing::Message() << "at " << s.x << "," << y);
      EXPECT_NEAR(pixel.r, s.grey, 3);
      EXPECT_NEAR(pixel.g, s.grey, 3);
      EXPECT_NEAR(pixel.b, s.grey, 3);
    }
  }

  // Flushing with removal leaves the canvas black.
  presenter.layer()->flushRemovingImage();
  ASSERT_TRUE(pumpUntil([&] {
    Xwd black(run({"xwd", "-silent", "-root"}));
    return black.valid() && black.at(1920 + 970, 540).g == 0;
  }));

  window->orderOut();
  ASSERT_TRUE(pumpUntil([&] { return windowInfo(id).find("IsUnMapped") != std::string::npos; }));
  EXPECT_FALSE(window->isVisible());
}

TEST_F(CanvasXorgTest, ScreenChangesAreToldOnTheMainQueue) {
  auto window = canvas->makeWindow(1920, 1080, canvas->makeLayer());
  ASSERT_TRUE(window);
  int told = 0;
  window->setScreenChangeHandler([&] {
    EXPECT_TRUE(queue.isCurrent());
    ++told;
  });
  window->setFrame(*canvas->screenFrame(canvasId));
  window->orderFront();
  ASSERT_TRUE(pumpUntil([&] { return told == 1; }));
  EXPECT_EQ(window->currentDisplay(), canvasId);

  // The output goes below the main display: the window is left on no screen.
  run({"xrandr", "--output", "DUMMY1", "--pos", "0x1080"});
  ASSERT_TRUE(pumpUntil([&] { return told == 2; }));
  EXPECT_EQ(window->currentDisplay(), std::nullopt);
  EXPECT_EQ(canvas->screenFrame(canvasId), (DisplayRect{0, 1080, 1920, 1080}));

  // A mirror copy has no screen of its own.
  run({"xrandr", "--output", "DUMMY1", "--same-as", "DUMMY0"});
  ASSERT_TRUE(pumpUntil([&] { return !canvas->screenFrame(canvasId); }));
  EXPECT_EQ(canvas->screenFrame(idOf("DUMMY0")), (DisplayRect{0, 0, 1920, 1080}));
  window->close();
}

// The pointer moved into the canvas is put back one point inside the main
// display by the guard's own timer, on the real clock.
TEST_F(CanvasXorgTest, GuardPutsThePointerBackInsideTheAllowedOutput) {
  auto pointer = platform::X11PointerSource::connect(xserver_->display().c_str());
  ASSERT_TRUE(pointer);
  display->refresh();
  queue.runUntilIdle();
  std::int64_t changes = 0;
  {
    auto& events = DisplayEvents::shared();
    std::lock_guard guard(events.lock);
    ASSERT_FALSE(events.open);
    changes = events.endCount;
  }
  AirPlayPointerGuard guard(pointer);
  guard.setZones({{Rect{1920, 0, 1920, 1080}}, {Rect{0, 0, 1920, 1080}}, changes});
  guard.start();

  struct Case {
    int x, y;
    std::string expected;
  } cases[] = {{2500, 500, "x:1919 y:500 "}, {3839, 0, "x:1919 y:1 "}, {1920, 1079, "x:1919 y:1079 "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    run({"xdotool", "mousemove", std::to_string(c.x), std::to_string(c.y)});
    std::string where;
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          where = run({"xdotool", "getmouselocation"});
          return where.rfind(c.expected, 0) == 0;
        },
        20s))
        << where;
  }
  // Outside the forbidden zone the pointer stays where it is put.
  run({"xdotool", "mousemove", "700", "300"});
  guard.queue().sync([] {});
  guard.queue().sync([] {});
  EXPECT_THAT(run({"xdotool", "getmouselocation"}), ::testing::StartsWith("x:700 y:300 "));
}

}  // namespace
}  // namespace pelorin
