/*
 * Checks the hero widget, its link and its TV through their stages, both as pictures and as
 * numbers. The fixture's hero() builds and shows a widget, and the tests then move time by hand
 * with advance(), so an animation can be read at an exact moment. Pictures go to reference images
 * by way of sheet(), or are drawn straight through FlowLink::paint at a chosen time. The order of
 * setStage, advance and the reading matters, since entering a stage starts its animation from that
 * moment.
 */
#include "ui/kit/cast_hero.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <cmath>
#include <memory>
#include <numbers>
#include <set>
#include <vector>

#include "kit_fixture.h"
#include "ui/kit/appearance.h"

namespace pelorin::kit {
namespace {

using Stage = CastHero::Stage;
constexpr Stage kStages[] = {Stage::searching, Stage::ready, Stage::connecting, Stage::live, Stage::failed};

class CastHeroTest : public kit::testing::KitTest {
 protected:
  // The height is the widget's own wish for its mode. The widget is shown at once because its
  // timelines stop while it is hidden.
  std::unique_ptr<CastHero> hero(Stage stage, bool compact, const QString& tv = "Salon") {
    auto made = std::make_unique<CastHero>(stage, tv, "Chromecast · 1080p", "Écran principal", compact);
    made->resize(compact ? 320 : 480, made->sizeHint().height());
    made->show();
    return made;
  }

  // The five stages stacked, each after `seconds` on screen.
  QImage sheet(bool compact, double seconds) {
    std::vector<QImage> pictures;
    for (Stage stage : kStages) {
      auto made = hero(stage, compact);
      advance(seconds);
      QImage picture(made->size(), QImage::Format_ARGB32_Premultiplied);
      picture.fill(Ink::paper().resolved());
      // Leaving out DrawWindowBackground keeps the paper colour filled in above behind the
      // drawing.
      made->render(&picture, {}, {}, QWidget::DrawChildren);
      pictures.push_back(picture);
    }
    int height = 0;
    for (const QImage& p : pictures) height += p.height();
    return kit::testing::render(pictures.front().width(), height, Ink::paper().resolved(), [&](QPainter& painter) {
      int y = 0;
      for (const QImage& p : pictures) {
        painter.drawImage(0, y, p);
        y += p.height();
      }
    });
  }

  // Counts pixels whose red, green and blue each lie less than 40 from the accent, so slightly
  // blended edges count too. Alpha isn't compared.
  static int accentPixels(const QImage& image) {
    const QColor accent = Ink::accent().resolved();
    int count = 0;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y)
      for (int x = 0; x < argb.width(); ++x) {
        const QRgb p = argb.pixel(x, y);
        if (std::abs(qRed(p) - accent.red()) < 40 && std::abs(qGreen(p) - accent.green()) < 40 &&
            std::abs(qBlue(p) - accent.blue()) < 40)
          ++count;
      }
    return count;
  }
};

TEST(FlowGeometryTest, PointsAndHead) {
  const FlowGeometry g(QRectF(10, 20, 200, 50));
  EXPECT_EQ(g.start, QPointF(16, 45 + 7));
  EXPECT_EQ(g.end, QPointF(202, 45));
  EXPECT_EQ(g.control1, QPointF(10 + 76, 20 - 15));
  EXPECT_EQ(g.control2, QPointF(10 + 124, 70 + 7.5));
  const QPainterPath head = FlowHead{}.path(QRectF(10, 20, 200, 50));
  ASSERT_EQ(head.elementCount(), 4);
  // The curve arrives at its end along the line from control2, (134, 77.5) to (202, 45). Adding π
  // turns that direction back towards the tail, and the barbs open 0.5 radians to either side of
  // it.
  const double back = std::atan2(45 - 77.5, 202 - 134) + std::numbers::pi;
  for (int barb = 0; barb < 2; ++barb) {
    const QPointF from = head.elementAt(2 * barb), to = head.elementAt(2 * barb + 1);
    EXPECT_EQ(from, g.end);
    EXPECT_NEAR(std::hypot(to.x() - from.x(), to.y() - from.y()), 12, 1e-9);
    const double angle = std::atan2(to.y() - from.y(), to.x() - from.x());
    // remainder brings the difference into −π to π, so angles a full turn apart compare as equal.
    EXPECT_NEAR(std::remainder(angle - back, 2 * std::numbers::pi), barb == 0 ? -0.5 : 0.5, 1e-9);
  }
}

TEST(ScreenLinesTest, SameWobbleEveryTime) {
  const QRectF rect(0, 0, 36, 24);
  EXPECT_EQ(ScreenLines{}.path(rect), ScreenLines{}.path(rect));
  EXPECT_TRUE(QRectF(-2, -2, 40, 28).contains(ScreenLines{}.path(rect).boundingRect()));
}

TEST_F(CastHeroTest, StagesMatchTheReferences) {
  for (const bool dark : {false, true}) {
    setDarkAppearance(dark);
    for (const bool compact : {false, true}) {
      const std::string name = std::string("hero-") + (compact ? "compact" : "regular") + (dark ? "-dark" : "-light");
      kit::testing::expectMatchesReference(sheet(compact, 0.3), name);
    }
  }
  // The still reference is in light colours, and the loop ends in dark ones.
  setDarkAppearance(false);
  setReduceMotion(true);
  kit::testing::expectMatchesReference(sheet(false, 0.3), "hero-regular-still");
}

TEST_F(CastHeroTest, StampOnlyWhenLiveRegularAndNotNamedLikeThisComputer) {
  struct Case {
    const char* what;
    Stage stage;
    bool compact;
    QString tv;
    bool stamp;
    QString detail;
  };
  // On a regular live hero the stamp takes the detail's place. Compact live shows neither, and a
  // TV named "Cet ordinateur" keeps the detail without a stamp.
  const Case cases[] = {
      {"live", Stage::live, false, "Salon", true, ""},
      {"ready", Stage::ready, false, "Salon", false, "Chromecast · 1080p"},
      {"compact live", Stage::live, true, "Salon", false, ""},
      {"live TV named like this computer", Stage::live, false, "Cet ordinateur", false, "Chromecast · 1080p"},
  };
  for (const Case& c : cases) {
    auto made = hero(c.stage, c.compact, c.tv);
    EXPECT_EQ(made->stamp() != nullptr, c.stamp) << c.what;
    EXPECT_EQ(made->tvDetailShown(), c.detail) << c.what;
  }
  auto made = hero(Stage::ready, false);
  made->setStage(Stage::live);
  ASSERT_NE(made->stamp(), nullptr);
  EXPECT_EQ(made->stamp()->shownText(), "EN DIRECT");
  made->setStage(Stage::failed);
  EXPECT_EQ(made->stamp(), nullptr);
  EXPECT_EQ(made->tvDetailShown(), "Chromecast · 1080p");
}

TEST_F(CastHeroTest, ShakesOncePerLaterChangeIntoFailed) {
  // Starting in failed is no change of stage, so nothing shakes yet.
  auto made = hero(Stage::failed, false);
  advance(0.1);
  EXPECT_EQ(made->shakeCount(), 0);
  EXPECT_EQ(made->shakeOffset(), 0);
  made->setStage(Stage::connecting);
  made->setStage(Stage::failed);
  EXPECT_EQ(made->shakeCount(), 1);
  // Linear: at 1/12 of 0.45 s the first swing is at its full 6 points.
  advance(0.45 / 12);
  EXPECT_NEAR(made->shakeOffset(), 6, 1e-6);
  advance(0.45);
  EXPECT_NEAR(made->shakeOffset(), 0, 1e-9);
  // Setting the same stage again isn't a new entry; the count rises after a detour through live.
  made->setStage(Stage::failed);
  EXPECT_EQ(made->shakeCount(), 1);
  made->setStage(Stage::live);
  made->setStage(Stage::failed);
  EXPECT_EQ(made->shakeCount(), 2);
}

TEST_F(CastHeroTest, ConnectingAtAWholeCycleShowsNoAccent) {
  auto draw = [&](double t, bool still) {
    return kit::testing::render(300, 50, Ink::paper().resolved(), [&](QPainter& painter) {
      FlowLink::paint(painter, QRectF(0, 0, 300, 50), Stage::connecting, t, 0, still);
    });
  };
  EXPECT_EQ(accentPixels(draw(2.6, false)), 0);  // 2 × 1.3 exactly in binary
  EXPECT_EQ(accentPixels(draw(0, false)), 0);
  // 2.6 + 0.65 is two and a half cycles, so the link is partly drawn. The still version at 2.6 is
  // drawn whole despite the full cycle, with over 1.5 times the accent pixels.
  const int half = accentPixels(draw(2.6 + 0.65, false));
  const int whole = accentPixels(draw(2.6, true));
  EXPECT_GT(half, 100);
  EXPECT_GT(whole, half * 3 / 2);
}

TEST_F(CastHeroTest, LiveDashesTravelAndStandStillUnderReduceMotion) {
  auto draw = [&](double t) {
    return kit::testing::render(300, 50, Ink::paper().resolved(), [&](QPainter& painter) {
      FlowLink::paint(painter, QRectF(0, 0, 300, 50), Stage::live, t, 0, false);
    });
  };
  // The pattern repeats every 20 points, that is every 2/3 s.
  EXPECT_LT(kit::testing::differingShare(draw(10), draw(10 + 2.0 / 3), 24), 0.001);
  // At 20 points per 2/3 s, 1/6 s moves the dashes 5 points, a quarter of the pattern, so the
  // pictures must differ.
  EXPECT_GT(kit::testing::differingShare(draw(10), draw(10 + 1.0 / 6), 24), 0.005);

  auto made = hero(Stage::live, false);
  EXPECT_TRUE(made->link()->ticking());
  setReduceMotion(true);
  EXPECT_FALSE(made->link()->ticking());
  made->setStage(Stage::ready);
  EXPECT_DOUBLE_EQ(made->link()->readyProgress(), 1);  // drawn whole at once
}

TEST_F(CastHeroTest, DrawnOncePerEntryAndTimelinesOnlyWhileTheirStageShows) {
  auto made = hero(Stage::ready, false);
  // At 0.275 s the line is past half but unfinished; by 0.575 s it is whole and needs no more
  // ticks.
  advance(0.275);
  EXPECT_GT(made->link()->readyProgress(), 0.5);
  EXPECT_LT(made->link()->readyProgress(), 1);
  advance(0.3);
  EXPECT_DOUBLE_EQ(made->link()->readyProgress(), 1);
  EXPECT_FALSE(made->link()->ticking());
  EXPECT_FALSE(made->tv()->ticking());

  made->setStage(Stage::live);
  // Entering live starts the screen at 0, before the clock moves. tv()->ticking() stays false here
  // and turns true in searching.
  EXPECT_DOUBLE_EQ(made->tv()->screenProgress(), 0);
  EXPECT_TRUE(made->link()->ticking());
  EXPECT_FALSE(made->tv()->ticking());
  advance(0.6);
  EXPECT_DOUBLE_EQ(made->tv()->screenProgress(), 1);
  made->setStage(Stage::ready);
  EXPECT_DOUBLE_EQ(made->link()->readyProgress(), 0);  // draws itself again
  EXPECT_FALSE(made->link()->ticking());
  made->setStage(Stage::searching);
  EXPECT_TRUE(made->tv()->ticking());
  made->hide();
  EXPECT_FALSE(made->tv()->ticking());
}

TEST_F(CastHeroTest, TvBoilsOnlyWhenLive) {
  auto made = hero(Stage::connecting, false);
  std::set<std::int64_t> seeds;
  for (int i = 0; i < 3; ++i, advance(1.0 / 7)) seeds.insert(made->tv()->tvSeed());
  EXPECT_EQ(seeds, std::set<std::int64_t>{0});
  made->setStage(Stage::live);
  // The set still holds 0 from connecting; live must add 17 and 34. Being a set, it doesn't depend
  // on the frame the clock starts at.
  for (int i = 0; i < 3; ++i, advance(1.0 / 7)) seeds.insert(made->tv()->tvSeed());
  EXPECT_EQ(seeds, (std::set<std::int64_t>{0, 17, 34}));
}

TEST_F(CastHeroTest, OneAccessibleElement) {
  // An empty TV name is put into the sentence as it is, hence the space before the full stop.
  auto made = hero(Stage::live, false, "");
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(made.get());
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->text(QAccessible::Name), "Ton ordinateur vers . Chromecast · 1080p");
  // Children may exist, but they are marked invisible so that a screen reader meets a single
  // element.
  for (int i = 0; i < accessible->childCount(); ++i) {
    EXPECT_TRUE(accessible->child(i)->state().invisible);
  }
}

}  // namespace
}  // namespace pelorin::kit
