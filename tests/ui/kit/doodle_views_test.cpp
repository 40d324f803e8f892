/*
 * Drives the hand-drawn icon widgets through virtual time and checks what they report and paint.
 * The fixture's clock starts in the middle of a phase whose number is a multiple of 3, so the
 * first seed seen is the base seed and a step of kPhase lands in the middle of the next phase.
 * advance() runs the due timers and then the event loop, so scheduled paints have been delivered
 * when it returns. A widget must be shown before its animation runs, and it must leave no timer in
 * the queue once hidden or finished.
 */
#include "ui/kit/doodle_views.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QPaintEvent>
#include <limits>

#include "kit_fixture.h"

namespace pelorin::kit {
namespace {

constexpr double kPhase = 1.0 / 7;

// Counts its paints and draws nothing.
class PaintCounter : public QWidget {
 public:
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override { ++paints; }
};

class DoodleViewsTest : public testing::KitTest {};

TEST_F(DoodleViewsTest, BoilingCyclesThreeSeedsWithTheClock) {
  PaintCounter host;
  host.resize(10, 10);
  BoilingSeed boil(&host, true, 5);
  host.show();
  QCoreApplication::processEvents();
  EXPECT_TRUE(boil.ticking());
  // The first paint was delivered by processEvents() above, so the difference taken below counts
  // repaints for seed changes alone.
  const int paintsAtStart = host.paints;
  std::vector<std::int64_t> seeds;
  for (int i = 0; i < 4; ++i) {
    seeds.push_back(boil.seed());
    advance(kPhase);
  }
  // Each phase adds 17 to the base and the fourth wraps: 5, 5 + 17, 5 + 34, 5. The last advance
  // comes after the last reading, so the seed now stands at 22.
  EXPECT_EQ(seeds, (std::vector<std::int64_t>{5, 22, 39, 5}));
  EXPECT_EQ(host.paints - paintsAtStart, 4);  // one repaint per change

  // Another boiling view turns in step.
  PaintCounter other;
  // Created four phases later, it must read 22 as well: the seed follows the wall time, not the
  // time since construction. Its widget is never shown, so it adds no timer to the count checked
  // below.
  BoilingSeed second(&other, true, 5);
  EXPECT_EQ(second.seed(), boil.seed());

  host.hide();
  EXPECT_FALSE(boil.ticking());
  const int paintsHidden = host.paints;
  advance(3 * kPhase);
  EXPECT_EQ(host.paints, paintsHidden);
  EXPECT_EQ(queue_.pendingTimers(), 0u);
  host.show();
  EXPECT_TRUE(boil.ticking());
}

TEST_F(DoodleViewsTest, BoilingStaysOnBaseWhenStillOrUnderReduceMotion) {
  PaintCounter host;
  host.show();
  // Declared before the two BoilingSeed objects because their callbacks write here by reference.
  std::vector<std::int64_t> stillSeeds, calmSeeds;
  BoilingSeed still(&host, false, 9, [&](std::int64_t seed) { stillSeeds.push_back(seed); });
  setReduceMotion(true);
  BoilingSeed calm(&host, true, 9, [&](std::int64_t seed) { calmSeeds.push_back(seed); });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(still.seed(), 9);
    EXPECT_EQ(calm.seed(), 9);
    advance(kPhase);
  }
  EXPECT_EQ(stillSeeds, std::vector<std::int64_t>{9});  // its content, exactly with base
  EXPECT_EQ(calmSeeds, std::vector<std::int64_t>{9});
  EXPECT_FALSE(calm.ticking());
  setReduceMotion(false);  // motion allowed again: it boils
  EXPECT_TRUE(calm.ticking());
  // The loop's three phases brought the clock back to a multiple of 3, so the seed is still 9 when
  // motion returns. This step gives 9 + 17 = 26, the second and last callback expected.
  advance(kPhase);
  EXPECT_NE(calm.seed(), 9);
  EXPECT_EQ(calmSeeds.size(), 2u);
  EXPECT_EQ(calmSeeds.back(), calm.seed());
  EXPECT_EQ(stillSeeds.size(), 1u);
}

TEST_F(DoodleViewsTest, BoilingPhaseFromWallTime) {
  struct Case {
    double seconds;
    std::int64_t seed;
  };
  // Seven phases a second, counted modulo 3: 0.15 s is 1.05 phases, step 1; 0.45 s is 3.15 phases,
  // step 0 again. Infinity falls back to the base. A time before zero must still give a step from
  // 0 to 2: -1.05 phases truncates to -1, which wraps to step 2.
  for (const Case c : {Case{0, 100}, Case{0.15, 117}, Case{0.3, 134}, Case{0.45, 100}, Case{std::numeric_limits<double>::infinity(), 100},
                       Case{-0.15, 100 + 34}}) {
    EXPECT_EQ(BoilingSeed::seedAt(100, c.seconds), c.seed) << c.seconds;
  }
  // The addition wraps round instead of overflowing: one past the maximum is the minimum, and 16
  // of the 17 remain.
  EXPECT_EQ(BoilingSeed::seedAt(std::numeric_limits<std::int64_t>::max(), 0.15),
            std::numeric_limits<std::int64_t>::min() + 16);
}

TEST_F(DoodleViewsTest, IconBoilsFromSeedZero) {
  DoodleIcon icon(Doodle::loop, 40, Ink::line(), std::nullopt, 1, true);
  EXPECT_EQ(icon.width(), 40);
  EXPECT_EQ(icon.height(), 40);
  icon.show();
  std::vector<std::int64_t> seeds;
  std::vector<QImage> pictures;
  for (int i = 0; i < 3; ++i) {
    seeds.push_back(icon.seed());
    pictures.push_back(testing::grabWidget(icon));
    advance(kPhase);
  }
  EXPECT_EQ(seeds, (std::vector<std::int64_t>{0, 17, 34}));
  EXPECT_NE(pictures[0], pictures[1]);
  EXPECT_NE(pictures[1], pictures[2]);
  // Equal seeds must give equal strokes, so the picture at seed 0 is compared pixel for pixel with
  // the first one.
  icon.setBoil(false);
  EXPECT_EQ(icon.seed(), 0);
  EXPECT_EQ(testing::grabWidget(icon), pictures[0]);
}

TEST_F(DoodleViewsTest, DrawnDoodleRevealsOnFirstShowingAndOnChanges) {
  DrawnDoodle check(Doodle::check, 32, Ink::accent(), std::nullopt, true, 0.32);
  EXPECT_EQ(check.progress(), 0);
  advance(1);
  EXPECT_EQ(check.progress(), 0);  // nothing before it comes on screen
  // Taken at progress 0, this picture is the standard for "nothing drawn" when the doodle is
  // hidden again below.
  const QImage empty = testing::grabWidget(check);

  check.show();
  // Half of the 0.32 s duration. Progress is the eased value, not the plain share of time.
  advance(0.16);
  EXPECT_NEAR(check.progress(), easeOut(0.5), 1e-9);
  testing::savePicture(testing::grabWidget(check), "drawn-check-half");
  advance(0.16);
  EXPECT_EQ(check.progress(), 1);
  const QImage full = testing::grabWidget(check);
  EXPECT_NE(full, empty);

  // Hiding runs faster than the reveal: it is partway at 0.06 s and done by 0.12 s, although the
  // reveal takes 0.32 s.
  check.setDrawnVisible(false);
  advance(0.06);
  EXPECT_GT(check.progress(), 0);
  EXPECT_LT(check.progress(), 1);
  advance(0.06);
  EXPECT_EQ(check.progress(), 0);
  EXPECT_EQ(testing::grabWidget(check), empty);
  advance(0.1);
  EXPECT_EQ(queue_.pendingTimers(), 0u);

  // Hiding the widget and showing it again is not a new first showing.
  check.hide();
  check.show();
  advance(0.5);
  EXPECT_EQ(check.progress(), 0);
}

TEST_F(DoodleViewsTest, DrawnDoodleStartingHiddenAndUnderReduceMotion) {
  DrawnDoodle cross(Doodle::cross, 32, Ink::signal(), 2.0, false, 0.4);
  cross.show();
  advance(1);
  EXPECT_EQ(cross.progress(), 0);
  setReduceMotion(true);
  cross.setDrawnVisible(true);
  EXPECT_EQ(cross.progress(), 1);  // at once
  cross.setDrawnVisible(false);
  EXPECT_EQ(cross.progress(), 0);
  setReduceMotion(false);
  cross.setDrawnVisible(true);
  // Half of the 0.4 s has passed, but easing out runs ahead of linear time, hence more than 0.5.
  advance(0.2);
  EXPECT_GT(cross.progress(), 0.5);
  EXPECT_LT(cross.progress(), 1);
}

TEST_F(DoodleViewsTest, IconWidgetsInBothPalettes) {
  for (const bool dark : {false, true}) {
    setDarkAppearance(dark);
    QWidget row;
    row.setAutoFillBackground(true);
    QPalette palette = row.palette();
    // Read after the appearance switch, because resolved() yields a plain colour for the palette
    // in force.
    palette.setColor(QPalette::Window, Ink::paper().resolved());
    row.setPalette(palette);
    row.resize(19 * 40 + 10, 50);
    for (int raw = 0; raw < kDoodleCount; ++raw) {
      // The row owns the icons and deletes them at the end of each round. A 32 pixel icon every 40
      // pixels leaves gaps of 8, and the row is wide enough for 19.
      auto* icon = new DoodleIcon(*doodleFromRawValue(raw), 32, Ink::line(), std::nullopt, 1, false, &row);
      icon->move(8 + raw * 40, 9);
    }
    row.show();
    const QImage picture = testing::grabWidget(row);
    testing::savePicture(picture, dark ? "icons-dark" : "icons-light");
    // Each icon paints inside its own square and nowhere else.
    EXPECT_EQ(picture.pixelColor(4, 4), Ink::paper().resolved());
    EXPECT_EQ(picture.pixelColor(8 + 19 * 40, 45), Ink::paper().resolved());
  }
}

TEST_F(DoodleViewsTest, IconsAreHiddenFromAccessibility) {
  QWidget window;
  auto* label = new QLabel("Diffuser", &window);
  auto* icon = new DoodleIcon(Doodle::tv, 24, Ink::line(), std::nullopt, 1, false, &window);
  auto* drawn = new DrawnDoodle(Doodle::check, 24, Ink::accent(), std::nullopt, true, 0.3, &window);
  window.show();
  for (QWidget* decorative : std::initializer_list<QWidget*>{icon, drawn}) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(decorative);
    ASSERT_NE(accessible, nullptr);
    EXPECT_TRUE(accessible->state().invisible);
    EXPECT_EQ(accessible->role(), QAccessible::NoRole);
    EXPECT_TRUE(accessible->text(QAccessible::Name).isEmpty());
  }
  // The counterpart: a label in the same shown window stays visible to accessibility, so the
  // invisible state comes from the icons themselves.
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(label)->state().invisible);
}

TEST_F(DoodleViewsTest, AppearanceChangeSchedulesRepaints) {
  PaintCounter widget;
  widget.resize(10, 10);
  widget.show();
  // Delivers the first paint before counting. The widget follows no clock or ink, so a later paint
  // comes from the appearance change, which schedules it for the event loop.
  QCoreApplication::processEvents();
  const int before = widget.paints;
  setDarkAppearance(true);
  QCoreApplication::processEvents();
  EXPECT_GT(widget.paints, before);
}

}  // namespace
}  // namespace pelorin::kit
