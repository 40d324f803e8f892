/*
 * Tests the kit's controls by sending them events and moving a clock by hand, then reading the
 * values they draw with. The fixture helpers enter, leave and press deliver Qt events straight to
 * a widget, and settle() lets animations run out before a reading at rest. Static functions such
 * as metrics, frameAt and numberText are checked as plain calculations without a widget. The last
 * test lays the controls out on one sheet and compares it with a reference picture in light and in
 * dark.
 */
#include "ui/kit/controls.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <cmath>
#include <numbers>
#include <set>

#include "kit_fixture.h"
#include "ui/kit/appearance.h"
#include "ui/kit/trim.h"

namespace pelorin::kit {
namespace {

class ControlsTest : public kit::testing::KitTest {
 protected:
  // Sends the event directly, so the result doesn't depend on where the real pointer is.
  void enter(QWidget& w) {
    QEnterEvent event(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(&w, &event);
  }
  void leave(QWidget& w) {
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(&w, &event);
  }
  // There is no release, so the control stays held down while its lift and offset are read.
  void press(QWidget& w) {
    QMouseEvent event(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &event);
  }
  // Two seconds is longer than the animations read after it; without the wait the values would be
  // taken mid-motion.
  void settle() { advance(2); }
};

TEST_F(ControlsTest, ButtonLiftOffsetAndOpacity) {
  struct Case {
    const char* what;
    SketchButton::Kind kind;
    bool enabled, hover, pressed;
    double lift, offset, opacity;
  };
  using K = SketchButton::Kind;
  // Hover adds 1 to the lift of 2.5, and a press takes 2 away and shifts by 1: 2.5 + 1 − 2 = 1.5.
  // The quiet button has no lift to change. The disabled one lies flat, fades to 0.45 and doesn't
  // react to the events sent to it.
  const Case cases[] = {
      {"primary at rest", K::primary, true, false, false, 2.5, 0, 1},
      {"primary hovered", K::primary, true, true, false, 3.5, 0, 1},
      {"primary hovered and pressed", K::primary, true, true, true, 1.5, 1, 1},
      {"secondary pressed", K::secondary, true, false, true, 0.5, 1, 1},
      {"quiet hovered and pressed", K::quiet, true, true, true, 0, 0, 1},
      {"disabled secondary pressed", K::secondary, false, true, true, 0, 0, 0.45},
  };
  for (const Case& c : cases) {
    SketchButton button("Diffuser", c.kind);
    button.setEnabled(c.enabled);
    button.resize(button.sizeHint());
    button.show();
    if (c.hover) enter(button);
    if (c.pressed) press(button);
    settle();
    EXPECT_NEAR(button.panelLift(), c.lift, 1e-3) << c.what;
    EXPECT_NEAR(button.offset(), c.offset, 1e-3) << c.what;
    EXPECT_DOUBLE_EQ(button.opacity(), c.opacity) << c.what;
  }
}

TEST_F(ControlsTest, ButtonHoverEasesOutAndLeavingFallsBack) {
  SketchButton button("Arrêter", SketchButton::Kind::secondary);
  button.show();
  enter(button);
  advance(0.075);
  // Ease-out is past the middle at half the time.
  EXPECT_GT(button.panelLift(), 3.0);
  // Between 2.5 and 3.5 the middle is 3.0, so the value must be above it but not there yet.
  EXPECT_LT(button.panelLift(), 3.5);
  advance(0.1);
  EXPECT_DOUBLE_EQ(button.panelLift(), 3.5);
  leave(button);
  settle();
  EXPECT_DOUBLE_EQ(button.panelLift(), 2.5);
}

TEST(SketchButtonMetricsTest, LargeAndNormal) {
  using K = SketchButton::Kind;
  const auto large = SketchButton::metrics(K::primary, true), normal = SketchButton::metrics(K::quiet, false);
  EXPECT_EQ(large.fontPixels, 15);
  EXPECT_EQ(large.weight, QFont::DemiBold);
  EXPECT_EQ(QPointF(large.paddingX, large.paddingY), QPointF(22, 13));
  EXPECT_EQ(large.panel.radius, 11);
  EXPECT_EQ(large.panel.seed, 7);
  EXPECT_EQ(large.panel.fill, Ink::accent());
  EXPECT_EQ(large.panel.stroke, Ink::line());
  EXPECT_EQ(large.panel.lineWidth, 2.2);
  EXPECT_EQ(normal.fontPixels, 13);
  EXPECT_EQ(normal.weight, QFont::Medium);
  EXPECT_EQ(QPointF(normal.paddingX, normal.paddingY), QPointF(12, 7));
  EXPECT_EQ(normal.panel.radius, 9);
  EXPECT_EQ(normal.panel.seed, 2);
  EXPECT_EQ(normal.panel.fill, Ink::card());
  EXPECT_EQ(normal.panel.stroke, Ink::soft());
  EXPECT_EQ(normal.panel.lineWidth, 1.6);
  EXPECT_EQ(SketchButton::foreground(K::primary), Ink::onAccent());
  EXPECT_EQ(SketchButton::foreground(K::quiet), Ink::line());
}

TEST_F(ControlsTest, ButtonsClickAnywhereInTheirRectangle) {
  SketchButton button("OK", SketchButton::Kind::primary);
  button.resize(button.sizeHint());
  button.show();
  int clicks = 0;
  QObject::connect(&button, &QAbstractButton::clicked, [&] { ++clicks; });
  // One unit from the left and bottom edges, where a rounded panel leaves the corner empty; the
  // click has to go by the widget's rectangle instead.
  const QPointF corner(1, button.height() - 1);
  QMouseEvent down(QEvent::MouseButtonPress, corner, corner, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  // On release the left button is the one that changed, while none is held any more, hence
  // NoButton for the buttons state.
  QMouseEvent up(QEvent::MouseButtonRelease, corner, corner, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&button, &down);
  QCoreApplication::sendEvent(&button, &up);
  EXPECT_EQ(clicks, 1);
}

TEST_F(ControlsTest, TileLiftOffsetAndOpacity) {
  struct Case {
    const char* what;
    bool selected, enabled, hover, pressed;
    double lift, offset, opacity;
  };
  // Selection lifts by 3, hovering by 2, and a press takes 2 off and shifts by 1, so selected and
  // pressed gives 1. A flat tile has nothing to press down and keeps offset 0. A disabled tile
  // fades to 0.5 unless it is selected, which keeps both its lift and full opacity.
  const Case cases[] = {
      {"flat", false, true, false, false, 0, 0, 1},
      {"hovered", false, true, true, false, 2, 0, 1},
      {"selected", true, true, false, false, 3, 0, 1},
      {"selected pressed", true, true, false, true, 1, 1, 1},
      {"hovered pressed", false, true, true, true, 0, 1, 1},
      {"pressed without hover", false, true, false, true, 0, 0, 1},
      {"disabled selected", true, false, true, false, 3, 0, 1},
      {"disabled hovered", false, false, true, true, 0, 0, 0.5},
  };
  for (const Case& c : cases) {
    ChoiceTile tile(new QLabel("Écran"), c.selected, 12, 10, 3, false);
    tile.setEnabled(c.enabled);
    tile.resize(160, 60);
    tile.show();
    if (c.hover) enter(tile);
    if (c.pressed) press(tile);
    settle();
    EXPECT_NEAR(tile.panelLift(), c.lift, 1e-3) << c.what;
    EXPECT_NEAR(tile.offset(), c.offset, 1e-3) << c.what;
    EXPECT_DOUBLE_EQ(tile.opacity(), c.opacity) << c.what;
    EXPECT_EQ(tile.isChecked(), c.selected) << c.what;
  }
}

TEST_F(ControlsTest, TileContentFullWidthAndCheckFollowsSelection) {
  auto* label = new QLabel("Gauche");
  ChoiceTile tile(label, false, 12, 10, 3, true);
  tile.resize(200, 70);
  tile.show();
  advance(0.5);
  // Leading, and as wide as the card less its padding.
  EXPECT_LE(label->x(), 12);
  EXPECT_GT(label->width(), 200 - 2 * 10 - 8);
  EXPECT_DOUBLE_EQ(tile.check()->progress(), 0);
  int clicks = 0;
  QObject::connect(&tile, &QAbstractButton::clicked, [&] { ++clicks; });
  tile.click();
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(tile.selected());  // the caller selects
  tile.setSelected(true);
  advance(0.16);
  EXPECT_GT(tile.check()->progress(), 0.3);
  EXPECT_LT(tile.check()->progress(), 1);
  advance(0.2);
  EXPECT_DOUBLE_EQ(tile.check()->progress(), 1);
  // Top-trailing, 8 in from the card's edges.
  EXPECT_GT(tile.check()->x(), 200 - 17 - 8 - 6);
  EXPECT_LT(tile.check()->y(), 12);
  tile.setSelected(false);
  // Undrawing is quicker: 0.13 s suffices, where drawing wasn't finished after 0.16 s.
  advance(0.13);
  EXPECT_DOUBLE_EQ(tile.check()->progress(), 0);
}

// The spring's first overshoot past a step is e^(−πζ/√(1−ζ²)).
TEST_F(ControlsTest, SpringOvershootMatchesItsDamping) {
  for (const double damping : {0.6, 0.62, 0.7}) {
    Spring spring(0.2, damping, 0);
    spring.animate(1);
    double peak = 0;
    // Steps of 1 ms over 0.4 s catch the top closely enough for the 0.002 tolerance below.
    for (int i = 0; i < 400; ++i) {
      advance(0.001);
      peak = std::max(peak, spring.value());
    }
    // For damping 0.6 this is e^(−π · 0.6 / 0.8), about 0.095, so the peak is near 1.095; for 0.7
    // it is about 0.046.
    const double expected = std::exp(-std::numbers::pi * damping / std::sqrt(1 - damping * damping));
    EXPECT_NEAR(peak - 1, expected, 2e-3) << damping;
    advance(1);
    EXPECT_FALSE(spring.running());
    EXPECT_DOUBLE_EQ(spring.value(), 1);
  }
  // A new target keeps the motion's value and speed.
  Spring spring(0.2, 0.6, 0);
  spring.animate(1);
  advance(0.05);
  const double value = spring.value(), speed = spring.velocity();
  // The clock doesn't move between the readings and the new target, so any difference would be a
  // jump caused by animate itself.
  spring.animate(0);
  EXPECT_DOUBLE_EQ(spring.value(), value);
  EXPECT_DOUBLE_EQ(spring.velocity(), speed);
}

TEST(StepHeaderTest, NumberText) {
  // Pads to two digits but doesn't cut a longer number.
  EXPECT_EQ(StepHeader::numberText(3), "03");
  EXPECT_EQ(StepHeader::numberText(12), "12");
  EXPECT_EQ(StepHeader::numberText(123), "123");
}

TEST_F(ControlsTest, StepHeaderIsOneHeading) {
  StepHeader header(2, "Choisis la télé");
  header.show();
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&header);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::Heading);
  EXPECT_EQ(accessible->text(QAccessible::Name), "02 Choisis la télé");
  // The number and title are one name; child elements could make a screen reader read them again.
  EXPECT_EQ(accessible->childCount(), 0);
}

TEST(ScribbleSpinnerTest, FramesOfTheCycle) {
  EXPECT_DOUBLE_EQ(ScribbleSpinner::lineWidth(10), 1.6);
  EXPECT_DOUBLE_EQ(ScribbleSpinner::lineWidth(20), 2.4);
  struct Case {
    double t;
    std::int64_t seed;
    double from, to, degrees;
  };
  // A cycle lasts 1.2 s. In its first half the end runs from 0 to 1, as 2p: 0.3 s is p = 0.25,
  // hence 0.5. In the second half the start follows, as 2p − 1. The angle fits 140p, 35 at 0.25
  // and 105 at 0.75. Seeds 0, 1 and 3 for cycles 0, 5 and 7 fit the cycle number modulo 4.
  const Case cases[] = {
      {0.3, 0, 0, 0.5, 35},          // p = 0.25
      {1.2 * 5 + 0.9, 1, 0.5, 1, 105},  // p = 0.75, cycle 5
      {1.2 * 7, 3, 0, 0, 0},          // a new cycle starts empty
  };
  for (const Case& c : cases) {
    const auto frame = ScribbleSpinner::frameAt(c.t);
    EXPECT_EQ(frame.seed, c.seed) << c.t;
    EXPECT_NEAR(frame.trimFrom, c.from, 1e-9) << c.t;
    EXPECT_NEAR(frame.trimTo, c.to, 1e-9) << c.t;
    EXPECT_NEAR(frame.degrees, c.degrees, 1e-9) << c.t;
  }
}

TEST_F(ControlsTest, SpinnerTicksOnlyWhileShownAndMotionAllowed) {
  ScribbleSpinner spinner(20, Ink::accent());
  EXPECT_FALSE(spinner.ticking());
  spinner.show();
  EXPECT_TRUE(spinner.ticking());
  setReduceMotion(true);
  EXPECT_FALSE(spinner.ticking());
  // With motion reduced the picture must not depend on the clock, so a grab 0.4 s later is equal.
  const QImage still = kit::testing::grabWidget(spinner);
  advance(0.4);
  EXPECT_EQ(kit::testing::grabWidget(spinner), still);
  // Ticking resumes on the setting alone, without showing the widget again.
  setReduceMotion(false);
  EXPECT_TRUE(spinner.ticking());
  spinner.hide();
  EXPECT_FALSE(spinner.ticking());
}

TEST(ShakeEffectTest, Swings) {
  // The fraction from 0 to 1 holds three full swings: the first peak at 1/12, back through the
  // middle at 1/6, and the opposite peak at 1/4.
  const ShakeEffect shake{8};
  EXPECT_NEAR(shake.offset(1.0 / 12), 8, 1e-9);
  EXPECT_NEAR(shake.offset(1.0 / 6), 0, 1e-9);
  EXPECT_NEAR(shake.offset(1), 0, 1e-9);
  EXPECT_NEAR(shake.offset(1.0 / 4), -8, 1e-9);
}

TEST_F(ControlsTest, LiveStampCapitalsBoilingAndName) {
  LiveStamp stamp("en direct");
  stamp.show();
  EXPECT_EQ(stamp.shownText(), "EN DIRECT");
  // Capitals are for the eye; the accessible name keeps ordinary case with a capital first letter.
  EXPECT_EQ(stamp.accessibleName(), "En direct");
  std::set<std::int64_t> seeds;
  for (int i = 0; i < 3; ++i) {
    seeds.insert(stamp.seed());
    advance(1.0 / 7);
  }
  // Seeds step by 17 a frame from 9, over three frames; with motion reduced the seed stays at 9.
  EXPECT_EQ(seeds, (std::set<std::int64_t>{9, 26, 43}));
  setReduceMotion(true);
  EXPECT_EQ(stamp.seed(), 9);
}

// Every control on paper, in both palettes, against the references.
TEST_F(ControlsTest, ControlsLookRight) {
  for (const bool dark : {false, true}) {
    // The appearance goes first, because resolved() gives plain colours that are copied into the
    // palettes below.
    setDarkAppearance(dark);
    QWidget sheet;
    sheet.setAutoFillBackground(true);
    QPalette palette;
    palette.setColor(QPalette::Window, Ink::paper().resolved());
    sheet.setPalette(palette);
    auto* column = new QVBoxLayout(&sheet);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    // Widgets created with new here pass to sheet through its layouts and go with it at the end of
    // each pass.
    column->addWidget(new StepHeader(1, "Choisis ce que tu partages"));
    auto* row = new QHBoxLayout;
    auto* primary = new SketchButton("Diffuser", SketchButton::Kind::primary, true);
    primary->setDoodle(Doodle::play);
    row->addWidget(primary);
    row->addWidget(new SketchButton("Actualiser", SketchButton::Kind::secondary));
    row->addWidget(new SketchButton("Plus tard", SketchButton::Kind::quiet));
    auto* disabled = new SketchButton("Arrêter", SketchButton::Kind::secondary);
    disabled->setEnabled(false);
    row->addWidget(disabled);
    row->addStretch();
    column->addLayout(row);
    auto* tiles = new QHBoxLayout;
    auto label = [](const char* text) {
      auto* l = new QLabel(text);
      l->setFont(kitFont(13, QFont::Medium));
      QPalette p;
      p.setColor(QPalette::WindowText, Ink::line().resolved());
      l->setPalette(p);
      return l;
    };
    tiles->addWidget(new ChoiceTile(label("Gauche"), true, 12, 12, 1, true));
    tiles->addWidget(new ChoiceTile(label("Droite"), false, 12, 12, 2, true));
    auto* off = new ChoiceTile(label("Dessus"), false, 12, 12, 3, true);
    off->setEnabled(false);
    tiles->addWidget(off);
    column->addLayout(tiles);
    auto* last = new QHBoxLayout;
    last->addWidget(new ScribbleSpinner(20, Ink::accent()));
    last->addWidget(new LiveStamp("en direct"));
    last->addStretch();
    column->addLayout(last);
    sheet.resize(520, 210);
    sheet.show();
    advance(0.4);  // at p = 1/3 of a spinner cycle, checks drawn
    kit::testing::expectMatchesReference(kit::testing::grabWidget(sheet), dark ? "controls-dark" : "controls-light");
  }
}

}  // namespace
}  // namespace pelorin::kit
