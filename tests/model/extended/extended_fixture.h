#pragma once
// The model's session fixture with a desktop of the test's own: the display
// service that makes the extended screens is installed for the process, and
// the capture lists its displays.
#include <chrono>
#include <memory>

#include "model/session/session_fixture.h"

namespace pelorin::testing {

using namespace std::chrono_literals;

class ExtendedSessionTest : public CastSessionTest {
 protected:
  // Installs `server` as the process's display service and captures from it.
  void installDesktop(std::shared_ptr<platform::DisplayServer> server) {
    installed = std::move(server);
    platform::setCurrentDisplayServer(installed);
  }

  // A model set for `count` extended screens at that quality and text size.
  CastModel& extended(std::int64_t count, const std::string& quality, std::int64_t percent) {
    create();
    model->setMode(CastMode::extended);
    model->setScreenCount(count);
    auto chosen = VideoQuality::fromRawValue(quality);
    EXPECT_TRUE(chosen) << quality;
    if (chosen) model->setQuality(*chosen);
    model->setReadability(DisplayReadability(percent));
    EXPECT_EQ(model->startUnavailableReason(), std::nullopt);
    return *model;
  }

  // The serial of the selected TV's profile, made and stored when missing.
  std::uint32_t profileSerial() {
    model->saveProfile();
    return model->preferences().profiles().at(model->selectedDevice()).serial;
  }

  // The stop, with the clock moving: the desktop's restore polls on it.
  void stopOnTheClock() {
    auto stopped = base::spawn(queue, model->stop());
    ASSERT_TRUE(waitForEvent("the session's end", [&] { return stopped.done(); }, [&] {
      queue.advance(100ms);
      queue.runUntil([&] { return stopped.done(); }, 20ms);
    }));
  }

  // Advances the clock by `ticks` times 100 ms, serving real sockets between.
  void ticks(int count) {
    for (int i = 0; i < count; ++i) {
      queue.advance(100ms);
      queue.runUntilIdle();
    }
  }

  // Hides the second of two live tiles. Once it is applied, the capture has
  // the new tile rectangles (none for the hidden one) and draws the pointer
  // over the shown screen only, in its new tile.
  void hideTheSecondOfTwoTiles() {
    TileArrangement hidden = model->tileArrangement();
    hidden.hidden = {1};
    model->setTileArrangement(hidden);
    queue.advance(150ms);
    ASSERT_TRUE(queue.runUntil([&] { return model->livePlan()->arrangement == hidden; }));
    const TilePlan plan{2, 1920, 1080, hidden, DisplayReadability()};
    const auto frames = plan.pictureFrames();
    EXPECT_EQ(model->liveCapture()->tileFrames(), frames);
    ASSERT_TRUE(frames.at(0));
    EXPECT_FALSE(frames.at(1));
    const std::vector<CursorOverlay::Region> regions{
        {model->liveDisplayIDs().at(0), platform::DisplayRect{frames[0]->x, frames[0]->y, frames[0]->width,
                                                              frames[0]->height}}};
    EXPECT_EQ(model->liveCapture()->cursor()->regions(), regions);
  }

  void TearDown() override {
    if (model) stopOnTheClock();
    CastSessionTest::TearDown();
    listing.reset();
    service.reset();
    captureService.reset();
    platform::setCurrentDisplayServer(nullptr);
  }

  std::shared_ptr<platform::DisplayServer> installed;
};

}  // namespace pelorin::testing
