// A live extended session takes text size, place and tile changes in place
// on the simulated desktop: one transaction for changes within 150 ms, new
// modes only where the raster changed, new tile rectangles for the capture,
// and a restart when the desktop refuses.
#include "model/extended/extended_fixture.h"
#include "support/process.h"

namespace pelorin::testing {
namespace {

using platform::DisplayId;

class LiveExtendedTest : public ExtendedSessionTest {
 protected:
  // Live on `count` screens beside one 1920 × 1080 display.
  void live(std::int64_t count) {
    screens = std::make_shared<platform::SimDisplayServer>(&queue);
    screens->addDisplay({.uuid = "uuid-bureau", .name = "Bureau", .modes = {{1, 1920, 1080, 1920, 1080, 60}}});
    captureService = std::make_shared<platform::SimCaptureService>(*screens, queue);
    service = captureService;
    installDesktop(screens);
    extended(count, "fullHD1080", 100);
    auto started = startSelected();
    ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase() << model->error().value_or("");
    // The settling of the start is over.
    ticks(40);
  }

  std::vector<std::vector<platform::SimConfigureCall>> transactions() const {
    return screens->completedTransactions();
  }
  platform::DisplayRect bounds(std::size_t screen) const {
    return screens->display(model->liveDisplayIDs().at(screen))->bounds;
  }
  std::int64_t modeWidth(std::size_t screen) const {
    return screens->display(model->liveDisplayIDs().at(screen))->mode->width;
  }
  std::size_t streamUpdates() const {
    std::size_t updates = 0;
    for (std::size_t i = 0; i < captureService->streamCount(); ++i) {
      updates += static_cast<std::size_t>(captureService->record(i).updates);
    }
    return updates;
  }

  std::shared_ptr<platform::SimDisplayServer> screens;
};

TEST_F(LiveExtendedTest, TextSizeTwiceWithin150msIsOneTransactionWithTheSecondValue) {
  live(1);
  const std::size_t before = transactions().size();
  const std::int64_t generation = model->generation();
  model->setReadability(DisplayReadability(125));
  queue.advance(100ms);
  model->setReadability(DisplayReadability(150));
  queue.advance(149ms);
  EXPECT_EQ(transactions().size(), before);
  queue.advance(1ms);
  ASSERT_EQ(transactions().size(), before + 1);
  // 150 %: two thirds of 1920 in points.
  EXPECT_EQ(modeWidth(0), 1280);
  const auto all = transactions();
  const auto& calls = all.back();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const auto& call) { return call.kind == platform::SimConfigureCall::Kind::mode; }),
            1);
  EXPECT_EQ(model->livePlan()->readability.percent(), 150);
  EXPECT_EQ(model->reconnection().request->profile.readability.percent(), 150);
  EXPECT_TRUE(model->settling());
  ticks(40);
  EXPECT_EQ(transactions().size(), before + 1);
  EXPECT_EQ(model->generation(), generation);
  EXPECT_TRUE(model->streaming());
}

TEST_F(LiveExtendedTest, APlacementChangeMovesTheScreensAndLeavesTheCaptureAlone) {
  live(2);
  const auto frames = model->liveCapture()->tileFrames();
  const std::size_t updates = streamUpdates();
  EXPECT_GE(bounds(0).x, 1920);
  model->setPlacement(DisplayPosition::left);
  queue.advance(150ms);
  queue.runUntilIdle();
  EXPECT_LT(bounds(0).x, 0);
  EXPECT_LT(bounds(1).x, 0);
  const auto all = transactions();
  const auto& calls = all.back();
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                           [](const auto& call) { return call.kind == platform::SimConfigureCall::Kind::mode; }))
      << "no screen changed its size";
  EXPECT_EQ(model->liveCapture()->tileFrames(), frames);
  EXPECT_EQ(streamUpdates(), updates);
}

TEST_F(LiveExtendedTest, HidingOneOfTwoTilesGivesTheCaptureTheNewFrames) {
  live(2);
  hideTheSecondOfTwoTiles();
}

TEST_F(LiveExtendedTest, ARefusedMoveIsLoggedAndTheSessionRestarts) {
  live(1);
  screens->failNextComplete(platform::kDisplayCannotComplete);
  model->setUseTVAsMain(true);
  queue.advance(150ms);
  const std::string description =
      DisplayArrangement::ArrangementError::configuration(platform::kDisplayCannotComplete).errorDescription();
  EXPECT_TRUE(waitUntil([&] {
    return log.contains("Orvanta: changement en direct impossible (" + description + "), relance de la diffusion");
  }));
  const std::int64_t generation = model->generation();
  queue.advance(599ms);
  EXPECT_EQ(model->generation(), generation);
  // The stop restores the desktop on the clock, then the session starts again.
  queue.advance(1ms);
  EXPECT_GT(model->generation(), generation);
  // The stop waits on real threads (the TV, the capture) as well as on the
  // clock: the clock moves only once what is in flight has had its turn.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (model->phase() != "Application des nouveaux réglages…" && std::chrono::steady_clock::now() < deadline) {
    const std::string before = model->phase();
    if (queue.runUntil([&] { return model->phase() != before; }, std::chrono::milliseconds(200))) continue;
    ticks(1);
  }
  EXPECT_EQ(model->phase(), "Application des nouveaux réglages…");
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase() << model->error().value_or("");
  EXPECT_EQ(received("LAUNCH"), 2u);
  EXPECT_TRUE(model->useTVAsMain());
}

}  // namespace
}  // namespace pelorin::testing
