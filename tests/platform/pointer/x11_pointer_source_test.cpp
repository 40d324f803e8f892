#include "platform/pointer/x11/x11_pointer_source.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pelorin::platform
