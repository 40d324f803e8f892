#include "platform/pointer/x11/x11_pointer_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/process.h"
#include "support/x_cursor.h"
#include "support/x_server.h"

namespace pelorin::platform {
namespace {

class X11PointerSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::TestXServer::xvfb(640, 480);
    ASSERT_TRUE(server_->running()) << server_->failure();
    source_ = X11PointerSource::connect(server_->display().c_str());
    ASSERT_TRUE(source_);
  }

  void run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "DISPLAY=" + server_->display()});
    auto result = testing::runProcess(argv);
    ASSERT_EQ(result.exitCode, 0) << argv[2] << ": " << result.errors;
  }

  std::unique_ptr<testing::TestXServer> server_;
  std::shared_ptr<X11PointerSource> source_;
};

TEST_F(X11PointerSourceTest, FollowsThePointerInMainDisplayCoordinates) {
  struct Case {
    int x, y;
  } moves[] = {{0, 0}, {123, 45}, {639, 479}, {320, 1}};
  for (const auto& move : moves) {
    run({"xdotool", "mousemove", std::to_string(move.x), std::to_string(move.y)});
    auto location = source_->location();
    ASSERT_TRUE(location);
    EXPECT_EQ(*location, (DisplayPoint{double(move.x), double(move.y)})) << move.x << "," << move.y;
  }

}

TEST_F(X11PointerSourceTest, ReadsTheCursorImageWithItsHotSpot) {
  testing::XCursorClient client(server_->display());
  const std::vector<std::string> arrow = {"##..", "##..", "####", "    "};
  const std::vector<std::string> bar = {"#", "#", "#", "#", "#", "."};
  run({"xdotool", "mousemove", "100", "100"});
  ASSERT_TRUE(client.setRootCursor(arrow, 2, 1));
  auto image = source_->image();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 4);
  EXPECT_EQ(image->height, 4);
  EXPECT_EQ(image->pointWidth, 4);
  EXPECT_EQ(image->pointHeight, 4);
  EXPECT_EQ(image->hotSpot, (DisplayPoint{2, 1}));
  EXPECT_EQ(image->pixels, testing::XCursorClient::expectedPixels(arrow));

  // The same cursor keeps its serial; another one brings a new serial.
  EXPECT_EQ(source_->image()->serial, image->serial);
  ASSERT_TRUE(client.setRootCursor(bar, 0, 5));
  auto next = source_->image();
  ASSERT_TRUE(next);
  EXPECT_NE(next->serial, image->serial);
  EXPECT_EQ(next->width, 1);
  EXPECT_EQ(next->hotSpot, (DisplayPoint{0, 5}));
  EXPECT_EQ(next->pixels, testing::XCursorClient::expectedPixels(bar));
}

// Cursors set by a client that has gone (xsetroot sets one and exits), one
// after the other, each after the source's first read: the server refuses
// them to older connections, and the source reads them all the same.
TEST_F(X11PointerSourceTest, ReadsCursorsWhoseClientHasGone) {
  run({"xdotool", "mousemove", "100", "100"});
  auto before = source_->image();
  ASSERT_TRUE(before);
  for (const char* name : {"watch", "left_ptr", "watch"}) {
    run({"xsetroot", "-cursor_name", name});
    auto image = source_->image();
    ASSERT_TRUE(image) << name;
    EXPECT_NE(image->serial, before->serial) << name;
    before = image;
  }
}

// Xorg with the dummy driver, for several displays.
class X11PointerSourceMainDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver runs as root only";
    server = testing::TestXServer::xorgDummy();
    ASSERT_TRUE(server->running()) << server->failure();
    source = X11PointerSource::connect(server->display().c_str());
    ASSERT_TRUE(source);
  }

  std::unique_ptr<testing::TestXServer> server;
  std::shared_ptr<X11PointerSource> source;
};

// The primary RandR monitor is the main display: locations count from its
// origin, and follow when another display becomes primary.
TEST_F(X11PointerSourceMainDisplayTest, LocationsCountFromThePrimaryMonitor) {
  auto run = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "DISPLAY=" + server->display()});
    auto result = testing::runProcess(argv);
    ASSERT_EQ(result.exitCode, 0) << argv[2] << ": " << result.errors;
  };
  run({"xrandr", "--newmode", "m1280", "74.25", "1280", "1390", "1430", "1650", "720", "725", "730", "750"});
  run({"xrandr", "--addmode", "DUMMY1", "m1280"});
  run({"xrandr", "--output", "DUMMY1", "--mode", "m1280", "--right-of", "DUMMY0"});
  run({"xdotool", "mousemove", "2000", "10"});
  EXPECT_EQ(source->location(), (DisplayPoint{2000, 10}));
  struct Case {
    const char* primary;
    DisplayPoint expected;
  } cases[] = {{"DUMMY1", {80, 10}}, {"DUMMY0", {2000, 10}}};
  for (const auto& c : cases) {
    run({"xrandr", "--output", c.primary, "--primary"});
    EXPECT_EQ(source->location(), c.expected) << c.primary;
  }
}

// A warp takes main-display coordinates too: the pointer lands where the
// server puts it in root coordinates, and reads back as the asked point.
TEST_F(X11PointerSourceMainDisplayTest, WarpsInMainDisplayCoordinates) {
  auto run = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "DISPLAY=" + server->display()});
    auto result = testing::runProcess(argv);
    EXPECT_EQ(result.exitCode, 0) << argv[2] << ": " << result.errors;
    return result.output;
  };
  run({"xrandr", "--addmode", "DUMMY1", "1920x1080"});
  run({"xrandr", "--output", "DUMMY1", "--mode", "1920x1080", "--right-of", "DUMMY0"});
  struct Case {
    const char* primary;
    DisplayPoint to;
    std::string root;  // as xdotool tells it
  } cases[] = {{"DUMMY0", {2500, 700}, "x:2500 y:700 "},
               {"DUMMY1", {-1000, 30}, "x:920 y:30 "},
               {"DUMMY1", {1919, 1079}, "x:3839 y:1079 "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    run({"xrandr", "--output", c.primary, "--primary"});
    ASSERT_TRUE(source->warp(c.to));
    EXPECT_EQ(run({"xdotool", "getmouselocation"}).substr(0, c.root.size()), c.root);
    EXPECT_EQ(source->location(), c.to);
  }
}

}  // namespace
}  // namespace pelorin::platform
