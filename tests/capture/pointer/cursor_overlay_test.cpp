/*
 * Checks the overlay's state rather than its pixels: where a display appears in the picture, when
 * the overlay is active, what it samples and when a new picture is needed. A sample joins the
 * pointer location, the regions, the display bounds and the clock into a Drawn value. Composing
 * stores that value, and needsFrame compares a fresh sample with it. The shape is read separately,
 * through refreshShape or a timer on the main queue, and enters the sample as a serial number.
 */
#include "capture/cursor_overlay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>

#include "overlay_fixture.h"

namespace pelorin {
namespace {

using platform::DisplayPoint;
using platform::DisplayRect;
using Region = CursorOverlay::Region;
using Drawn = CursorOverlay::Drawn;

// The fixture's clock counts nanoseconds.
constexpr std::uint64_t kSecond = 1'000'000'000;

TEST(CursorOverlayRegionTest, ShowsTheDisplayFittedAndCentredInItsTarget) {
  // Without a target the whole picture is used. The smaller of the two ratios becomes the scale
  // and the rest is split evenly: 1080 × 1920 gets 1080 / 1920 = 0.5625, is 607.5 wide and starts
  // at (1920 - 607.5) / 2 = 656.25. The origin of the bounds, here 500, 500, plays no part. Bounds
  // without area give no result, as there is nothing to divide by.
  struct Case {
    const char* name;
    Region region;
    DisplayRect bounds;
    std::optional<Region::Shown> expected;
  } cases[] = {
      {"quarter tile", {1, DisplayRect{960, 0, 960, 540}}, {0, 0, 1920, 1080}, Region::Shown{{960, 0, 960, 540}, 0.5}},
      {"16:10 in 16:9", {1, std::nullopt}, {0, 0, 1440, 900}, Region::Shown{{96, 0, 1728, 1080}, 1.2}},
      {"tall in wide", {1, std::nullopt}, {500, 500, 1080, 1920}, Region::Shown{{656.25, 0, 607.5, 1080}, 0.5625}},
      {"empty bounds", {1, std::nullopt}, {0, 0, 0, 1080}, std::nullopt},
      {"negative bounds", {1, std::nullopt}, {0, 0, 100, -5}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.region.shown(c.bounds, 1920, 1080), c.expected) << c.name;
}

TEST(CursorOverlayTest, StepsOfferedToTheUser) {
  EXPECT_EQ(CursorOverlay::steps, (std::array<int, 5>{100, 150, 200, 250, 300}));
}

TEST(CursorOverlayTest, ActiveOnlyAbove100PercentWithRegions) {
  testing::OverlayFixture f;
  auto display = f.addDisplay(0, 0, 1920, 1080);
  // The pointer stays inside the display, so whether there is a sample depends on the regions and
  // the percent alone.
  f.pointer->setLocation(DisplayPoint{10, 10});
  struct Case {
    std::vector<Region> regions;
    int percent;
    bool active;
  } cases[] = {
      {{{display, {}}}, 100, false},
      {{{display, {}}}, 101, true},
      {{{display, {}}}, 150, true},
      {{}, 150, false},
      {{{0, {}}}, 300, false},  // display 0 never makes a region
      {{{0, {}}, {display, {}}}, 300, true},
  };
  for (const auto& c : cases) {
    f.overlay->configure(c.regions, c.percent);
    EXPECT_EQ(f.overlay->isActive(), c.active) << c.percent << " " << c.regions.size();
    EXPECT_EQ(f.overlay->sample().has_value(), c.active);
    // Nothing is composed in this test, so any sample differs from the stored state and asks for a
    // picture; an inactive overlay has no sample and asks for none.
    EXPECT_EQ(f.overlay->needsFrame(), c.active);
  }
  f.overlay->configure({{display, {}}}, 200);
  f.overlay->setRegions({{0, DisplayRect{0, 0, 10, 10}}});
  EXPECT_FALSE(f.overlay->isActive()) << "setRegions drops display 0 too";
  f.overlay->setRegions({{display, {}}});
  EXPECT_TRUE(f.overlay->isActive()) << "setRegions keeps the percent";
}

TEST(CursorOverlayTest, SamplesFindTheFirstRegionWhoseDisplayHoldsThePointer) {
  testing::OverlayFixture f;
  auto left = f.addDisplay(0, 0, 1920, 1080);
  auto right = f.addDisplay(1920, 0, 1280, 1024);
  auto overlapping = f.addDisplay(1000, 0, 1920, 1080);
  ASSERT_EQ(f.displays->display(right)->bounds, (DisplayRect{1920, 0, 1280, 1024}));
  f.overlay->configure({{left, DisplayRect{0, 0, 960, 540}},
                        {right, DisplayRect{960, 0, 960, 540}},
                        {overlapping, DisplayRect{0, 540, 960, 540}}},
                       150);
  // Bounds include their left and top edge and exclude the right and bottom one: 1919.5 is still
  // on the left display, 1920 already on the right. A pointer on no display gives a fixed hidden
  // value with point 0, 0, so moving about out there does not look like a change. NaN fails every
  // comparison and ends up there too.
  struct Case {
    DisplayPoint at;
    Drawn expected;
  } cases[] = {
      {{0, 0}, {{0, 0}, true, 0, 0, 0}},
      {{1500, 10}, {{1500, 10}, true, 0, 0, 0}},  // on left and overlapping: the first wins
      {{1919.5, 1079.5}, {{1919.5, 1079.5}, true, 0, 0, 0}},
      {{1920, 0}, {{1920, 0}, true, 1, 0, 0}},
      {{3000, 10}, {{3000, 10}, true, 1, 0, 0}},
      {{3100, 1050}, {{0, 0}, false, 0, 0, 0}},  // below the right display: on none
      {{-1, 5}, {{0, 0}, false, 0, 0, 0}},
      {{std::nan(""), 5}, {{0, 0}, false, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    f.pointer->setLocation(c.at);
    EXPECT_EQ(f.overlay->sample(), c.expected) << c.at.x << "," << c.at.y;
  }
  // An unknown location is not the same as a hidden pointer: there is no sample at all, rather
  // than one with visible false.
  f.pointer->setLocation(std::nullopt);
  EXPECT_FALSE(f.overlay->sample()) << "no location, no sample";
  EXPECT_FALSE(f.overlay->needsFrame());
}

TEST(CursorOverlayTest, DisplayBoundsFollowReconfiguration) {
  testing::OverlayFixture f;
  auto main = f.addDisplay(0, 0, 1920, 1080);
  auto other = f.addDisplay(1920, 0, 1920, 1080);
  f.overlay->configure({{other, {}}}, 200);
  f.pointer->setLocation(DisplayPoint{2000, 10});
  EXPECT_TRUE(f.overlay->sample()->visible);
  // The region stores just the display's id, and the bounds are looked up for each sample. After
  // the move the display spans x from -1920 up to 0, which excludes 2000 and includes -100,
  // without another configure.
  f.displays->moveDisplay(other, {-1920, 0});
  EXPECT_FALSE(f.overlay->sample()->visible) << "the moved display no longer holds the pointer";
  f.pointer->setLocation(DisplayPoint{-100, 10});
  EXPECT_TRUE(f.overlay->sample()->visible);
  (void)main;
}

TEST(CursorOverlayTest, AStillPointerHidesAfterThreeSeconds) {
  testing::OverlayFixture f;
  auto display = f.addDisplay(0, 0, 1920, 1080);
  f.pointer->setLocation(DisplayPoint{1950, 10});  // outside at first
  f.overlay->configure({{display, {}}}, 200);
  f.pointer->setLocation(DisplayPoint{50, 60});
  f.overlay->configure({{display, {}}}, 200);  // the last move is now
  const Drawn shown{{50, 60}, true, 0, 0, 0}, hidden{{0, 0}, false, 0, 0, 0};
  EXPECT_EQ(f.overlay->sample(), shown) << "an unmoved pointer shows after configure";
  // The limit itself counts as still: one nanosecond before three seconds the pointer shows, at
  // exactly three seconds it is hidden.
  f.advance(3 * kSecond - 1);
  EXPECT_EQ(f.overlay->sample(), shown);
  f.advance(1);
  EXPECT_EQ(f.overlay->sample(), hidden);
  f.pointer->setLocation(DisplayPoint{51, 60});
  EXPECT_EQ(f.overlay->sample(), (Drawn{{51, 60}, true, 0, 0, 0})) << "a move shows it again";

  // A hidden pointer keeps the index of its region.
  auto second = f.addDisplay(1920, 0, 1920, 1080);
  // The pointer is about to move onto the second display, which makes index 1 the one to keep;
  // with index 0 a kept index could not be told from a reset one.
  f.overlay->setRegions({{display, DisplayRect{0, 0, 960, 1080}}, {second, DisplayRect{960, 0, 960, 1080}}});
  f.pointer->setLocation(DisplayPoint{2000, 10});
  EXPECT_TRUE(f.overlay->sample()->visible);
  f.advance(3 * kSecond);
  EXPECT_EQ(f.overlay->sample(), (Drawn{{0, 0}, false, 1, 0, 0}));
}

TEST(CursorOverlayTest, AMoveRecordedAfterTheClockWasReadCountsAsNoStillness) {
  testing::OverlayFixture f;
  auto display = f.addDisplay(0, 0, 1920, 1080);
  f.pointer->setLocation(DisplayPoint{50, 60});
  // configure() on another thread reads a later clock than the sample that
  // follows it; the difference must not wrap into an age of centuries.
  f.overlay->configure({{display, {}}}, 200);
  // Now the last move lies 5 ns in the future. As an unsigned 64-bit difference that would be 2^64
  // - 5 ns, about 584 years, and the pointer would be hidden as long still.
  f.clock -= 5;
  auto sample = f.overlay->sample();
  ASSERT_TRUE(sample);
  EXPECT_TRUE(sample->visible);
}

TEST(CursorOverlayTest, NeedsAFrameWhenTheStateDiffersFromTheLastComposedPicture) {
  testing::OverlayFixture f;
  auto display = f.addDisplay(0, 0, 640, 360);
  f.pointer->setLocation(DisplayPoint{10, 10});
  f.overlay->configure({{display, {}}}, 200);
  EXPECT_TRUE(f.overlay->needsFrame()) << "nothing composed yet";
  EXPECT_TRUE(f.overlay->needsFrame()) << "needsFrame stores nothing";
  auto picture = std::shared_ptr<video::Picture>(video::Picture::make(64, 36));
  picture->fillBlack();
  // Composing records the sampled state even when no pointer is drawn; here no shape has been read
  // yet.
  f.overlay->compose(picture);
  EXPECT_EQ(f.overlay->drawn(), (Drawn{{10, 10}, true, 0, 0, 0}));
  EXPECT_FALSE(f.overlay->needsFrame());

  // The steps build on one another: stillness starts from the move before it, and the next move
  // ends it. Setting the same regions again must also ask for a picture, so that call discards the
  // stored state instead of comparing regions.
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"move", [&] { f.pointer->setLocation(DisplayPoint{11, 10}); }},
      {"stillness", [&] { f.advance(3 * kSecond); }},
      {"shown again", [&] { f.pointer->setLocation(DisplayPoint{12, 10}); }},
      {"new shape",
       [&] {
         f.pointer->setImage(testing::pointerImage({"#"}, {0, 0}));
         f.overlay->refreshShape();
       }},
      {"regions set", [&] { f.overlay->setRegions({{display, {}}}); }},
      {"percent set", [&] { f.overlay->setPercent(250); }},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_TRUE(f.overlay->needsFrame()) << step.what;
    f.overlay->compose(picture);
    // A preparation the picture asked for may finish at any time and raise
    // `prepared`; let it, and compose once more.
    testing::OverlayFixture::settle();
    f.overlay->compose(picture);
    EXPECT_FALSE(f.overlay->needsFrame()) << step.what;
  }
  // A finished preparation while the pointer shows asks for one more picture.
  f.overlay->setPercent(300);
  // Composed once and not again after settling, unlike in the loop above. The preparation for the
  // new scale finishes after the state was stored, so its count is now ahead.
  f.overlay->compose(picture);
  testing::OverlayFixture::settle();
  EXPECT_TRUE(f.overlay->needsFrame()) << "new layer";
}

TEST(CursorOverlayTest, ShapeChangesOnlyWhenHotSpotSizeOrPixelsChange) {
  testing::OverlayFixture f;
  auto display = f.addDisplay(0, 0, 640, 360);
  f.pointer->setImage(testing::pointerImage({"##", "# "}, {0, 0}));
  f.overlay->configure({{display, {}}}, 100);
  f.overlay->refreshShape();
  // At 100 % the overlay is inactive, and reading the pointer image would be wasted work.
  EXPECT_EQ(f.pointer->imageReads(), 0) << "inactive: the image is not read";
  EXPECT_FALSE(f.overlay->shape());

  f.overlay->configure({{display, {}}}, 150);
  f.overlay->refreshShape();
  ASSERT_TRUE(f.overlay->shape());
  EXPECT_EQ(f.overlay->shape()->serial, 1u);
  EXPECT_EQ(f.overlay->shape()->width, 2);

  // Each case is compared with the shape the earlier ones left behind. A repeated server serial,
  // 77, ends the comparison at once, so the different pixels go unnoticed and the kept shape is
  // still "#w#". That is why serial 78 with "#w#" counts as equal and stays at 5, while 79 brings
  // other pixels and gives 6.
  struct Case {
    const char* what;
    std::optional<platform::PointerImage> image;
    std::uint64_t serial;
  } cases[] = {
      {"same pixels", testing::pointerImage({"##", "# "}, {0, 0}), 1},
      {"no image keeps the shape", std::nullopt, 1},
      {"other pixels", testing::pointerImage({"##", "##"}, {0, 0}), 2},
      {"other hot spot", testing::pointerImage({"##", "##"}, {1, 0}), 3},
      {"other size", testing::pointerImage({"###", "###"}, {1, 0}), 4},
      {"server serial", testing::pointerImage({"#w#", "###"}, {1, 0}, 77), 5},
      {"same server serial short-cuts the pixels", testing::pointerImage({"###", "###"}, {1, 0}, 77), 5},
      {"new server serial, equal pixels", testing::pointerImage({"#w#", "###"}, {1, 0}, 78), 5},
      {"new server serial, other pixels", testing::pointerImage({"w##", "###"}, {1, 0}, 79), 6},
  };
  for (const auto& c : cases) {
    f.pointer->setImage(c.image);
    f.overlay->refreshShape();
    EXPECT_EQ(f.overlay->shape()->serial, c.serial) << c.what;
  }
  // Without a location there would be no sample to read the shape serial from.
  f.pointer->setLocation(DisplayPoint{1, 1});
  EXPECT_EQ(f.overlay->sample()->shape, 6u);
}

TEST(CursorOverlayTest, FollowsTheShapeEveryTenthOfASecondOnTheMainQueue) {
  testing::OverlayFixture f;
  auto display = f.addDisplay(0, 0, 640, 360);
  f.pointer->setImage(testing::pointerImage({"#"}, {0, 0}));
  f.overlay->configure({{display, {}}}, 200);
  f.overlay->startFollowingShape();
  EXPECT_EQ(f.pointer->imageReads(), 1) << "read at once";
  // A second start must neither read the image again nor add a timer, or the counts below would
  // grow twice as fast.
  f.overlay->startFollowingShape();
  EXPECT_EQ(f.pointer->imageReads(), 1) << "one timer only";
  f.queue.advance(std::chrono::milliseconds(99));
  EXPECT_EQ(f.pointer->imageReads(), 1);
  f.queue.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(f.pointer->imageReads(), 2);
  f.pointer->setImage(testing::pointerImage({"w"}, {0, 0}));
  // The third read, at 200 ms, finds the new pixels and raises the serial from 1 to 2.
  f.queue.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(f.overlay->shape()->serial, 2u);
  f.overlay->stopFollowingShape();
  // Ten periods pass after the stop, and the count stays at 3.
  f.queue.advance(std::chrono::seconds(1));
  EXPECT_EQ(f.pointer->imageReads(), 3);
  EXPECT_EQ(f.queue.pendingTimers(), 0u);

  // A released overlay's timer does nothing and is cancelled.
  f.overlay->startFollowingShape();
  // Released without stopFollowingShape, so the timer must cope with an overlay that no longer
  // exists. The fourth read is the immediate one from the restart; the 500 ms after the release
  // add none.
  f.overlay.reset();
  f.queue.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(f.pointer->imageReads(), 4);
  EXPECT_EQ(f.queue.pendingTimers(), 0u);
}

}  // namespace
}  // namespace pelorin
