// The presenter on the in-memory canvas: what reaches the layer, when the
// first-picture news goes out, and the host clock's stamps.
#include "airplay/canvas_presenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/virtual_main_queue.h"
#include "platform/canvas/sim/sim_canvas.h"
#include "platform/display/sim/sim_display_server.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using platform::SimPictureLayer;

std::shared_ptr<const video::Picture> picture(int width = 64, int height = 36) {
  return std::shared_ptr<const video::Picture>(video::Picture::make(width, height));
}

class CanvasPresenterTest : public ::testing::Test {
 protected:
  base::VirtualMainQueue queue;
  platform::SimCanvasService canvas{std::make_shared<platform::SimDisplayServer>(), queue};
  base::TimePoint hostNow = base::TimePoint{} + 1000s;
  CanvasPresenter presenter{canvas, [this] { return hostNow; }};
  SimPictureLayer& layer = static_cast<SimPictureLayer&>(*presenter.layer());
  int firstPictures = 0;

  void SetUp() override {
    presenter.setOnFirstPicture([this] { ++firstPictures; });
  }
};

TEST_F(CanvasPresenterTest, FirstPictureIsToldOnceAndOnlyWhenOneWasEnqueued) {
  auto p1 = picture(), p2 = picture(), p3 = picture();
  presenter.present(p1, base::MediaTime::make(1, 30));
  EXPECT_EQ(firstPictures, 1);
  // The mailbox still holds p1: p2 is dropped, not queued behind it.
  presenter.present(p2, base::MediaTime::make(2, 30));
  EXPECT_EQ(layer.pending(), p1);
  ASSERT_TRUE(layer.paint());
  presenter.present(p3, base::MediaTime::make(3, 30));
  ASSERT_EQ(layer.enqueued().size(), 2u);
  EXPECT_EQ(layer.enqueued()[1].picture, p3);
  EXPECT_EQ(layer.shown(), p1);
  EXPECT_EQ(firstPictures, 1);
}

TEST_F(CanvasPresenterTest, PictureWhileTheLayerIsBusyIsDroppedAndShowsNothing) {
  // A layer whose mailbox is taken before the presenter's first picture.
  layer.enqueue(picture(), hostNow);
  presenter.present(picture(), base::MediaTime::make(1, 30));
  EXPECT_EQ(layer.enqueued().size(), 1u);
  EXPECT_EQ(firstPictures, 0);
  // Once the window painted, the next picture is the first one shown.
  layer.paint();
  presenter.present(picture(), base::MediaTime::make(2, 30));
  EXPECT_EQ(layer.enqueued().size(), 2u);
  EXPECT_EQ(firstPictures, 1);
}

TEST_F(CanvasPresenterTest, FailedLayerIsFlushedAndStillShowsThePicture) {
  auto stuck = picture();
  layer.enqueue(stuck, hostNow);
  layer.fail();
  auto fresh = picture();
  presenter.present(fresh, base::MediaTime::make(1, 30));
  EXPECT_EQ(layer.flushCount(), 1);
  EXPECT_EQ(layer.status(), platform::PictureLayerStatus::rendering);
  EXPECT_EQ(layer.pending(), fresh);
  EXPECT_EQ(firstPictures, 1);
  // A healthy layer is not flushed.
  layer.paint();
  presenter.present(picture(), base::MediaTime::make(2, 30));
  EXPECT_EQ(layer.flushCount(), 1);
}

TEST_F(CanvasPresenterTest, PicturesAreStampedWithTheHostClockNotTheCaptureTime) {
  auto same = picture();
  presenter.present(same, base::MediaTime::make(900, 1));
  layer.paint();
  hostNow += 1s;
  presenter.present(same, base::MediaTime::make(5, 1));  // capture's stamp goes backwards
  auto enqueued = layer.enqueued();
  ASSERT_EQ(enqueued.size(), 2u);
  EXPECT_EQ(enqueued[0].presentationTime, base::TimePoint{} + 1000s);
  EXPECT_EQ(enqueued[1].presentationTime - enqueued[0].presentationTime, 1s);
}

TEST_F(CanvasPresenterTest, NothingIsEnqueuedWithoutAPicture) {
  presenter.present(nullptr, base::MediaTime::make(1, 30));
  EXPECT_TRUE(layer.enqueued().empty());
  EXPECT_EQ(firstPictures, 0);
}

// Capture threads present while the window paints and the session sets the
// callback: the news still goes out exactly once.
TEST(CanvasPresenterThreadsTest, FirstPictureIsToldOnceAcrossThreads) {
  base::VirtualMainQueue queue;
  platform::SimCanvasService canvas{std::make_shared<platform::SimDisplayServer>(), queue};
  CanvasPresenter presenter{canvas};
  auto& layer = static_cast<SimPictureLayer&>(*presenter.layer());
  std::atomic<int> told{0};
  presenter.setOnFirstPicture([&] { told.fetch_add(1); });

  std::atomic<bool> done{false};
  std::thread painter([&] {
    while (!done.load()) layer.paint();
  });
  std::vector<std::thread> capture;
  for (int t = 0; t < 3; ++t) {
    capture.emplace_back([&] {
      auto p = picture(16, 16);
      for (int i = 0; i < 300; ++i) presenter.present(p, base::MediaTime::make(i, 30));
    });
  }
  for (auto& thread : capture) thread.join();
  done = true;
  painter.join();
  EXPECT_FALSE(layer.enqueued().empty());
  EXPECT_EQ(told.load(), 1);
}

}  // namespace
}  // namespace pelorin
