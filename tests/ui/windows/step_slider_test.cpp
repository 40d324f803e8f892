/*
 * Drives the text and cursor size sliders with mouse, key and wheel events and counts the model
 * writes that result. A press or drag opens a draft that only the label and knob show; the release
 * turns it into at most one write, while keys and the wheel write at once. Knob positions are
 * indexes into a table of percentages, for text 0 to 5 standing for 100, 115, 130, 150, 175 and
 * 200. The write counts are cumulative, so a test resets them after any change of its own that
 * should not count.
 */
#include "ui/windows/step_slider.h"

#include <gtest/gtest.h>

#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include "ui/windows/display_controls.h"
#include "windows_fixture.h"

// Fontconfig keeps its caches until exit (one definition for the whole executable).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace pelorin::windows {
namespace {

using testing::drag;
using testing::press;
using testing::release;
using Property = CastModel::Property;

// Where the knob's centre is when the slider stands on `position`.
QPointF knob(QSlider* slider, int position) {
  // The option is filled by hand because the position asked for is usually not the current one.
  // The style then says where the handle would be, so the tests hold no pixel values that depend
  // on the theme.
  QStyleOptionSlider option;
  option.initFrom(slider);
  option.orientation = slider->orientation();
  option.minimum = slider->minimum();
  option.maximum = slider->maximum();
  option.sliderPosition = position;
  option.sliderValue = position;
  option.singleStep = slider->singleStep();
  option.pageStep = slider->pageStep();
  option.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
  return QRectF(slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider)).center();
}

class StepSliderTest : public testing::WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    // The counts are reset at the end of the setup, so writes made while building the view are not
    // charged to a test.
    view = std::make_unique<TextSizeSlider>(model(), "Texte", false);
    view->resize(320, 40);
    view->show();
    resetWrites();
  }
  void TearDown() override {
    view.reset();
    WindowsTest::TearDown();
  }
  QSlider* slider() { return view->slider()->slider(); }
  QString shown() { return view->slider()->stepLabel()->text(); }

  std::unique_ptr<TextSizeSlider> view;
};

TEST_F(StepSliderTest, DraggingShowsEachStepAndCommitsOnceOnRelease) {
  press(slider(), knob(slider(), 0));
  for (int position : {1, 2, 3}) {
    drag(slider(), knob(slider(), position));
    const QString expected = StepSlider::defaultFormat(DisplayReadability::steps[position]);
    EXPECT_EQ(shown(), expected);
    EXPECT_EQ(slider()->accessibleDescription(), expected);
    // The label already shows the new step while the model keeps the old value, which is what
    // makes this a draft.
    EXPECT_EQ(model().readability().percent(), 100);
  }
  EXPECT_EQ(writes(Property::readability), 0);
  release(slider(), knob(slider(), 3));
  EXPECT_EQ(model().readability().percent(), 150);
  EXPECT_EQ(writes(Property::readability), 1);
  EXPECT_EQ(shown(), "150 %");
  EXPECT_EQ(slider()->value(), 3);
}

TEST_F(StepSliderTest, ReleasingOnTheStartingStepCommitsNothing) {
  press(slider(), knob(slider(), 0));
  drag(slider(), knob(slider(), 2));
  drag(slider(), knob(slider(), 0));
  // The draft ends on 100, the value the model already holds, so there is nothing to commit.
  release(slider(), knob(slider(), 0));
  EXPECT_EQ(writes(Property::readability), 0);
  EXPECT_EQ(shown(), "100 %");
}

TEST_F(StepSliderTest, TrackClicksKeysAndWheelCommitAtOnce) {
  // A plain click on the track: the knob jumps there; the release commits.
  press(slider(), knob(slider(), 4));
  EXPECT_EQ(writes(Property::readability), 0);
  EXPECT_EQ(shown(), "175 %");
  release(slider(), knob(slider(), 4));
  EXPECT_EQ(model().readability().percent(), 175);
  EXPECT_EQ(writes(Property::readability), 1);

  QTest::keyClick(slider(), Qt::Key_Left);
  EXPECT_EQ(model().readability().percent(), 150);
  EXPECT_EQ(writes(Property::readability), 2);

  // An angle of -120 is one notch of a standard wheel, turned down. It moves one step, from 3 to
  // 2, so 150 becomes 130.
  QWheelEvent notch(QPointF(5, 5), slider()->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(slider(), &notch);
  EXPECT_EQ(model().readability().percent(), 130);
  EXPECT_EQ(writes(Property::readability), 3);
  EXPECT_EQ(slider()->value(), 2);
}

TEST_F(StepSliderTest, PressAndDragFromTheTrackCommitsOnceOnRelease) {
  press(slider(), knob(slider(), 2));
  EXPECT_TRUE(view->slider()->editing());
  drag(slider(), knob(slider(), 3));
  drag(slider(), knob(slider(), 5));
  EXPECT_EQ(shown(), "200 %");
  EXPECT_EQ(writes(Property::readability), 0);
  release(slider(), knob(slider(), 5));
  EXPECT_EQ(model().readability().percent(), 200);
  EXPECT_EQ(writes(Property::readability), 1);
}

TEST_F(StepSliderTest, ModelUpdateDuringADragNeitherMovesTheKnobNorCommits) {
  press(slider(), knob(slider(), 0));
  drag(slider(), knob(slider(), 2));
  // This write comes from the test, not the slider, so it is cleared from the count before the
  // release is checked.
  model().setReadability(DisplayReadability(200));
  resetWrites();
  EXPECT_EQ(slider()->value(), 2);
  EXPECT_EQ(shown(), "130 %");
  release(slider(), knob(slider(), 2));
  // The step differs from the new value: it is the user's choice.
  EXPECT_EQ(model().readability().percent(), 130);
  EXPECT_EQ(writes(Property::readability), 1);

  // Without a draft, the model moves the knob and nothing is committed.
  resetWrites();
  model().setReadability(DisplayReadability(115));
  EXPECT_EQ(slider()->value(), 1);
  EXPECT_EQ(shown(), "115 %");
  // The single write is the test's own setReadability(). A slider that echoed the model's change
  // would make it 2.
  EXPECT_EQ(writes(Property::readability), 1);
}

TEST_F(StepSliderTest, LockingDuringADragDropsTheDraft) {
  press(slider(), knob(slider(), 0));
  drag(slider(), knob(slider(), 3));
  // Puts the model in its starting state, which disables the slider while the button is still
  // held. The later release must not bring the dropped draft back.
  starting();
  resetWrites();
  EXPECT_FALSE(slider()->isEnabled());
  release(slider(), knob(slider(), 3));
  EXPECT_EQ(writes(Property::readability), 0);
  EXPECT_EQ(shown(), "100 %");
  EXPECT_EQ(slider()->value(), 0);
}

TEST_F(StepSliderTest, ALockedSliderLooksLocked) {
  for (bool dark : {false, true}) {
    kit::setDarkAppearance(dark);
    const QImage free = testing::grabOnPaper(*view);
    starting();
    ASSERT_FALSE(slider()->isEnabled());
    const QImage locked = testing::grabOnPaper(*view);
    const std::string look = dark ? "dark" : "light";
    kit::testing::savePicture(free, "slider-free-" + look);
    kit::testing::savePicture(locked, "slider-locked-" + look);
    // Title, track, knob and value all dimmed.
    EXPECT_GT(kit::testing::differingShare(free, locked, 24), 0.02) << look;
    // Unlocks the slider again, so the free picture of the dark round is not taken of a locked
    // one.
    model().setBusy(false);
  }
}

TEST_F(StepSliderTest, AValueOffTheStepsShowsTheFirstStep) {
  // 175 is a step for text but not for the cursor. The slider falls back to position 0 for display
  // only, and the model keeps 175.
  model().setCursorPercent(175);
  CursorSizeSlider cursor(model(), true);
  EXPECT_EQ(cursor.slider()->stepLabel()->text(), "100 %");
  EXPECT_EQ(cursor.slider()->slider()->value(), 0);
  // Letting go on the first step commits it: it differs from 175.
  cursor.resize(240, 30);
  cursor.show();
  QSlider* s = cursor.slider()->slider();
  resetWrites();
  press(s, knob(s, 0));
  release(s, knob(s, 0));
  EXPECT_EQ(writes(Property::cursorPercent), 0);  // no movement, no draft
  // Pressing on step 1 moves the knob and opens a draft, so coming back to 0 counts as a choice.
  // The release compares 100 with the model's 175, not with the position shown before the press,
  // and writes.
  press(s, knob(s, 1));
  drag(s, knob(s, 0));
  release(s, knob(s, 0));
  EXPECT_EQ(model().cursorPercent(), 100);
  EXPECT_EQ(writes(Property::cursorPercent), 1);
}

}  // namespace
}  // namespace pelorin::windows
