/*
 * Checks the drawing code in two ways: plain tests compare paths, dot centres and the easing curve
 * with numbers worked out by hand, and fixture tests render into images and compare pixels or
 * stored references. Colours come from the appearance set last, so a test that renders both
 * palettes sets the appearance before each rendering. Animations move only when advance() is
 * called, which lets a test stop a sweep halfway and predict its exact value. Where painting has a
 * fast path, the same picture is also drawn in a simpler way and the two must agree.
 */
#include "ui/kit/surfaces.h"

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <cmath>
#include <limits>
#include <set>

#include "kit_fixture.h"
#include "platform/appearance/sim/sim_appearance.h"
#include "ui/kit/doodle_views.h"
#include "ui/kit/scribble.h"

// Fontconfig keeps caches for the life of the process; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace pelorin::kit {
namespace {

using testing::KitTest;

QColor pixel(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

TEST(InkTest, TaglineAndAppearanceChoice) {
  EXPECT_EQ(Brand::tagline(), "Ton ordinateur sur grand écran, sans câble.");
  EXPECT_EQ(Ink::paper().resolved(false), QColor(0xF6, 0xF1, 0xE6));
  EXPECT_EQ(Ink::paper().resolved(true), QColor(0x15, 0x17, 0x1C));
  // QColor keeps alpha as a 16-bit integer, so 0.75 comes back as 49151/65535, slightly less than
  // 0.75; hence the tolerance.
  EXPECT_NEAR(Ink::marker().resolved(false).alphaF(), 0.75, 1e-3);
  EXPECT_NEAR(Ink::marker().resolved(true).alphaF(), 0.45, 1e-3);
}

TEST(SketchPanelTest, CornerRadius) {
  // The corner does not simply grow with the radius: 10 gives 14, but 20 gives only 16, where the
  // same factor would give 28. Zero must stay zero so that square panels stay square.
  for (const auto& [radius, corner] : {std::pair{10.0, 14.0}, std::pair{20.0, 16.0}, std::pair{0.0, 0.0}}) {
    EXPECT_NEAR(SketchPanel::cornerRadius(radius), corner, 1e-12) << radius;
  }
}

TEST(SketchPanelTest, ContinuousCornersStayInsideAndTouchTheEdges) {
  const QRectF rect(0, 0, 100, 60);
  const QPainterPath shape = SketchPanel::continuousRoundedRect(rect, 14);
  // An exact match means that the corner curves reach all four edges and bulge past none of them.
  EXPECT_EQ(shape.boundingRect(), rect);
  EXPECT_TRUE(shape.contains(QPointF(50, 30)));
  EXPECT_FALSE(shape.contains(QPointF(1, 1)));     // the corner is cut off…
  EXPECT_TRUE(shape.contains(QPointF(50, 0.5)));   // …the edges are not
  // It leaves the edge earlier and more gently than a circular corner.
  QPainterPath circular;
  circular.addRoundedRect(rect, 14, 14);
  // Two points that tell the shapes apart. (10, 0.75) is 13.84 from the circle's centre (14, 14),
  // just inside its radius of 14. (17, 0.02) lies past the circular corner, where that outline
  // already runs along the edge while the continuous one is still bending towards it.
  for (const QPointF p : {QPointF(10, 0.75), QPointF(17, 0.02)}) {
    EXPECT_FALSE(shape.contains(p)) << p.x();
    EXPECT_TRUE(circular.contains(p)) << p.x();
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A width that is not a number must give an empty path, not one with broken coordinates.
  EXPECT_TRUE(SketchPanel::continuousRoundedRect(QRectF(0, 0, nan, 10), 4).isEmpty());
}

// Fixture for tests that render. KitTest supplies the appearance, the timer queue and advance()
// that the tests below use.
class SurfaceRenderTest : public KitTest {
 protected:
  // Renders one panel where only lift and seed vary, so a pixel difference between two calls comes
  // from those alone. The panel is inset by at least 6 on every side, which leaves room on the
  // canvas for strokes drawn outside its rectangle.
  static QImage panel(double lift, std::int64_t seed) {
    const SketchPanel::Look look{10, Ink::card(), Ink::line(), 2, lift, seed};
    return testing::render(80, 50, Ink::paper().resolved(),
                           [&](QPainter& painter) { SketchPanel::paint(painter, QRectF(6, 6, 66, 36), look); });
  }
};

TEST_F(SurfaceRenderTest, LiftOutlineOnlyAboveFiveHundredths) {
  const QImage flat = panel(0, 1);
  // The limit itself still counts as flat: 0.05 changes no pixel, 0.06 does.
  EXPECT_EQ(panel(0.05, 1), flat);
  EXPECT_NE(panel(0.06, 1), flat);
  EXPECT_EQ(panel(0.06, 1), panel(0.06, 99));  // the seed draws nothing
  testing::savePicture(panel(0.06, 1), "panel-lift-0.06");
}

// Every surface on one small sheet.
QImage surfaceSheet(bool dark) {
  // Must come before the rendering, because the inks are resolved inside the callback.
  setDarkAppearance(dark);
  return testing::render(320, 150, Qt::transparent, [&](QPainter& painter) {
    // The paper goes first since it covers the transparent canvas; everything after it is drawn on
    // top.
    GridPaper::paint(painter, QSizeF(320, 150), 18, QRectF(0, 0, 320, 150));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Ink::line().resolved(), 1.5));
    painter.drawPath(SketchRect{10, 0, 4}.path(QRectF(10, 10, 90, 50)));
    // Differs from the outline before it only in the second value, 2.5 instead of 0, so the sheet
    // shows a disturbed outline beside one that runs through the bare samples.
    painter.drawPath(SketchRect{10, 2.5, 4}.path(QRectF(115, 10, 90, 50)));
    SketchPanel::paint(painter, QRectF(220, 10, 90, 50), {8, Ink::card(), Ink::line(), 2.4, 3, 0});
    // Filled before the word is drawn, so the text stays on top of the marker colour.
    painter.fillPath(MarkerSwash{7}.path(QRectF(20, 90, 120, 24)), Ink::marker().resolved());
    painter.setPen(Ink::line().resolved());
    painter.drawText(QRectF(20, 90, 120, 24), Qt::AlignCenter, "Orvanta");
    SketchPanel::paint(painter, QRectF(170, 80, 130, 55), {20, Ink::alert(), Ink::signal(), 1.6, 0, 0});
  });
}

TEST_F(SurfaceRenderTest, SheetsMatchTheReferences) {
  testing::expectMatchesReference(surfaceSheet(false), "surfaces-light");
  testing::expectMatchesReference(surfaceSheet(true), "surfaces-dark");
}

// A card on dot paper, as the windows build them: an icon and a highlighted
// word inside a panel.
TEST_F(SurfaceRenderTest, WidgetsTogetherInBothPalettes) {
  for (const bool dark : {false, true}) {
    setDarkAppearance(dark);
    GridPaper paper(18);
    paper.resize(260, 110);
    // The card belongs to the paper, and the layout hands the icon and the word to the card, so
    // all of them go when the paper leaves scope at the end of each pass.
    auto* card = new SketchPanel({10, Ink::card(), Ink::line(), 2, 2, 4}, &paper);
    card->setGeometry(20, 20, 220, 70);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 10, 16, 10);
    row->addWidget(new DoodleIcon(Doodle::tv, 36, Ink::accent()));
    auto* word = new QLabel("Salon");
    // A plain QLabel knows nothing of the inks, so its text colour is set by hand for the current
    // palette.
    QPalette palette = word->palette();
    palette.setColor(QPalette::WindowText, Ink::line().resolved());
    word->setPalette(palette);
    row->addWidget(word);
    row->addStretch();
    paper.show();
    // Called only after the word has joined the card: the swash sits behind its label in the
    // label's parent, and without a parent there would be none.
    markerHighlight(word, true, 3);
    // Longer than the 0.32 that the sweep takes, so the picture shows the finished highlight.
    advance(0.4);
    const QImage picture = testing::grabWidget(paper);
    testing::savePicture(picture, dark ? "card-dark" : "card-light");
    // Outside the card, which starts at 20, and clear of the first dot, which at spacing 18 is
    // centred on (9, 9).
    EXPECT_EQ(pixel(picture, 2, 2), Ink::paper().resolved());
    EXPECT_EQ(pixel(picture, 200, 40), Ink::card().resolved());  // inside the card, clear of its content
    paper.hide();
  }
}

TEST(SketchRectTest, SmoothOutlineThroughTheBareSamples) {
  const QRectF rect(0, 0, 100, 40);
  const QPainterPath path = SketchRect{8, 0, 5}.path(rect);
  const auto samples = Scribble::roundedRectSamples(rect, 8);
  // One move plus one cubic of three elements per sample; having as many cubics as samples means
  // the last one leads back to the start.
  ASSERT_EQ(path.elementCount(), 1 + 3 * static_cast<int>(samples.size()));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Element 0 is the move and each cubic ends on a multiple of 3, so element 3 is sample 1,
    // element 6 is sample 2, and so on. The elements between them are control points.
    EXPECT_EQ(QPointF(path.elementAt(3 * static_cast<int>(i))), samples[i].point) << i;
  }
}

TEST(MarkerSwashTest, SpanAndRise) {
  const QPainterPath swash = MarkerSwash{3}.path(QRectF(0, 0, 100, 20));
  // Twelve anchors: six along the top from left to right, then six along the bottom from right to
  // left.
  ASSERT_EQ(swash.elementCount(), 1 + 3 * 12);
  for (int i = 0; i < 12; ++i) {
    const QPointF p = swash.elementAt(3 * i);
    const double t = i < 6 ? i / 5.0 : (i - 6) / 5.0;
    // The swash overhangs the 100-wide rectangle by 5 on both sides. For point 3, t is 0.6, so x
    // is 61 and y before jitter is 0.4.
    const double x = i < 6 ? -5 + 110 * t : 105 - 110 * t;
    // Before jitter: the top runs from 1.6 to −0.4, the bottom from 16.4 (right) to 18.4 (left).
    const double y = i < 6 ? 1.6 - 2 * t : 16.4 + 2 * t;
    // Jitter moves points only up and down, by at most 1.6; x has to be exact.
    EXPECT_NEAR(p.x(), x, 1e-9) << i;
    EXPECT_LE(std::abs(p.y() - y), 1.6) << i;
  }
}

TEST_F(SurfaceRenderTest, MarkerHighlightSweepsInAndOut) {
  QWidget window;
  window.resize(200, 60);
  auto* label = new QLabel("Orvanta", &window);
  label->setGeometry(40, 15, 80, 24);
  window.show();
  // Asking for a highlight that is off still creates the swash, which lets the test check its
  // resting state before anything moves.
  MarkerHighlight* swash = markerHighlight(label, false, 7);
  ASSERT_NE(swash, nullptr);
  // The label at (40, 15) sized 80 by 24 gives a swash at (32, 9) sized 96 by 36. The margin of 8
  // holds the overhang of 5 at each end.
  EXPECT_EQ(swash->geometry(), label->geometry().adjusted(-8, -6, 8, 6));
  EXPECT_DOUBLE_EQ(swash->widthScale(), 0.001);
  EXPECT_DOUBLE_EQ(swash->opacity(), 0);

  EXPECT_EQ(markerHighlight(label, true, 7), swash);  // the same swash, switched on
  // Switching on only starts the sweep; no value changes until time advances.
  EXPECT_DOUBLE_EQ(swash->opacity(), 0);
  advance(0.16);
  // Half of the 0.32 has passed, and easing puts the sweep at about 0.68 rather than 0.5. Scale
  // runs from 0.001 to 1 and opacity from 0 to 1 on the same curve.
  EXPECT_NEAR(swash->widthScale(), 0.001 + 0.999 * easeOut(0.5), 1e-9);
  EXPECT_NEAR(swash->opacity(), easeOut(0.5), 1e-9);
  testing::savePicture(testing::grabWidget(window), "marker-half");
  advance(0.16);
  EXPECT_DOUBLE_EQ(swash->widthScale(), 1);
  EXPECT_DOUBLE_EQ(swash->opacity(), 1);
  advance(0.1);
  EXPECT_EQ(queue_.pendingTimers(), 0u);  // no ticks once settled
  const QImage shown = testing::grabWidget(window);
  testing::savePicture(shown, "marker-on");
  // The swash starts 5 points before the label's leading edge, in marker yellow.
  const QColor behind = pixel(shown, 37, 27);
  EXPECT_GT(behind.red(), 200);
  EXPECT_LT(behind.blue(), 200);

  markerHighlight(label, false, 7);
  // Sweeping out takes 0.12, much less than sweeping in: still visible after 0.06, back at rest
  // after another 0.06.
  advance(0.06);
  EXPECT_GT(swash->opacity(), 0);
  advance(0.06);
  EXPECT_DOUBLE_EQ(swash->opacity(), 0);
  EXPECT_DOUBLE_EQ(swash->widthScale(), 0.001);

  label->move(10, 10);  // follows its label
  EXPECT_EQ(swash->geometry(), label->geometry().adjusted(-8, -6, 8, 6));
  EXPECT_EQ(markerHighlight(new QLabel("seul"), true, 1), nullptr);  // nothing to sit behind
}

TEST(EaseOutTest, CurveShape) {
  EXPECT_EQ(easeOut(0), 0);
  EXPECT_EQ(easeOut(1), 1);
  // Input outside 0 to 1 is clamped, so a late tick cannot overshoot the end of a sweep.
  EXPECT_EQ(easeOut(-1), 0);
  EXPECT_EQ(easeOut(2), 1);
  // Independently: sample the Bézier densely and read y at x = 0.5.
  double best = 0, bestDistance = 1;
  for (int i = 0; i <= 200000; ++i) {
    const double t = i / 200000.0, u = 1 - t;
    // Control points are (0, 0) and (0.58, 1). The first adds nothing to x, so its term is left
    // out there, and it appears in y with factor 0.
    const double x = 3 * u * t * t * 0.58 + t * t * t, y = 3 * u * u * t * 0 + 3 * u * t * t + t * t * t;
    if (std::abs(x - 0.5) < bestDistance) bestDistance = std::abs(x - 0.5), best = y;
  }
  EXPECT_NEAR(easeOut(0.5), best, 1e-4);
  EXPECT_GT(easeOut(0.5), 0.5);  // fast start, slow end
  // The curve must never step back. The last x + 0.01 can land slightly above 1, where the clamp
  // applies.
  for (double x = 0; x < 1; x += 0.01) EXPECT_LE(easeOut(x), easeOut(x + 0.01));
}

TEST(GridPaperTest, DotPositions) {
  const auto dots = GridPaper::dotCentres(QSizeF(900, 600), 24, QRectF(0, 0, 900, 600));
  // Columns run from 12 to 876, which makes 37, and rows from 12 to 588, which makes 25: 37 × 25 =
  // 925. The next column would be at 900, exactly on the edge, and is dropped.
  EXPECT_EQ(dots.size(), 925u);
  EXPECT_EQ(dots.front(), QPointF(12, 12));
  EXPECT_EQ(dots.back(), QPointF(876, 588));
  // A grid point exactly on the right or bottom edge gets no dot.
  const auto edge = GridPaper::dotCentres(QSizeF(36, 36), 24, QRectF(0, 0, 36, 36));
  EXPECT_EQ(edge, std::vector<QPointF>{QPointF(12, 12)});
  // The first column would fall at 12, which is already the right edge, so no dot is left.
  EXPECT_TRUE(GridPaper::dotCentres(QSizeF(12, 300), 24, QRectF(0, 0, 12, 300)).empty());

  // Painting part of the window finds exactly the dots touching that part.
  std::set<std::pair<double, double>> tiles;
  for (const QRectF& tile : {QRectF(0, 0, 450, 300), QRectF(450, 0, 450, 300), QRectF(0, 300, 450, 300),
                             QRectF(450, 300, 450, 300)}) {
    for (const QPointF& p : GridPaper::dotCentres(QSizeF(900, 600), 24, tile)) {
      // 0.7 is the dot's radius, so a centre just outside the tile still counts when its disc
      // reaches in.
      EXPECT_TRUE(tile.adjusted(-0.7, -0.7, 0.7, 0.7).contains(p));
      tiles.insert({p.x(), p.y()});
    }
  }
  EXPECT_EQ(tiles.size(), 925u);
}

TEST_F(SurfaceRenderTest, DotsLookLikeOneFillOfThemAll) {
  for (const bool dark : {false, true}) {
    setDarkAppearance(dark);
    // 18 and 24 put centres on whole pixels. 17.3 puts them at 8.65, 25.95 and so on, so the
    // antialiased coverage differs from dot to dot.
    for (const double spacing : {18.0, 17.3, 24.0}) {
      const QSizeF canvas(230, 130);
      const QRectF all(QPointF(), canvas);
      const QImage painted = testing::render(230, 130, Qt::transparent,
                                             [&](QPainter& painter) { GridPaper::paint(painter, canvas, spacing, all); });
      const QImage oneFill = testing::render(230, 130, Ink::paper().resolved(), [&](QPainter& painter) {
        QPainterPath dots;
        dots.setFillRule(Qt::WindingFill);
        for (const QPointF& c : GridPaper::dotCentres(canvas, spacing, all)) {
          dots.addEllipse(QRectF(c.x() - 0.7, c.y() - 0.7, 1.4, 1.4));
        }
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(dots, Ink::grid().resolved());
      });
      EXPECT_EQ(testing::differingShare(painted, oneFill, 2), 0) << spacing << (dark ? " dark" : " light");
      // Painting in pieces, as exposed areas do, gives the same picture.
      const QImage pieces = testing::render(230, 130, Qt::transparent, [&](QPainter& painter) {
        // The three parts cover the canvas without overlap. At spacing 17.3 the row centred on y =
        // 60.55 reaches down to 61.25, so the seam at 61 cuts through its dots.
        for (const QRectF& part : {QRectF(0, 0, 100, 130), QRectF(100, 0, 130, 61), QRectF(100, 61, 130, 69)}) {
          painter.save();
          // Without the clip, a dot on a seam would be painted by both parts and its soft edge
          // pixels blended twice.
          painter.setClipRect(part);
          GridPaper::paint(painter, canvas, spacing, part);
          painter.restore();
        }
      });
      EXPECT_EQ(pieces, painted) << spacing;
    }
  }
}

TEST_F(SurfaceRenderTest, GridPaperWithoutUsableSpacingIsPlainPaper) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (const bool dark : {false, true}) {
    setDarkAppearance(dark);
    GridPaper paper(24);
    paper.resize(60, 40);
    const QImage dotted = testing::grabWidget(paper);
    EXPECT_EQ(pixel(dotted, 0, 0), dark ? QColor(0x15, 0x17, 0x1C) : QColor(0xF6, 0xF1, 0xE6));
    // Spacing 24 puts the first dot at (12, 12), which proves that there is a dot to lose before
    // the spacings below remove it.
    EXPECT_NE(pixel(dotted, 12, 12), pixel(dotted, 0, 0));
    // Zero, negative, not a number and infinite: none can be stepped by, and each must leave bare
    // paper.
    for (const double spacing : {0.0, -3.0, nan, inf}) {
      EXPECT_TRUE(GridPaper::dotCentres(QSizeF(60, 40), spacing, QRectF(0, 0, 60, 40)).empty());
      paper.setSpacing(spacing);
      const QImage plain = testing::grabWidget(paper);
      // Converted to a format without alpha, so only the colour is compared.
      EXPECT_EQ(plain.convertToFormat(QImage::Format_RGB32).pixelColor(12, 12), pixel(dotted, 0, 0)) << spacing;
      EXPECT_EQ(plain, testing::render(60, 40, Ink::paper().resolved(), [](QPainter&) {}));
    }
  }
}

TEST_F(SurfaceRenderTest, AppearanceChangeRepaintsInTheOtherPalette) {
  appearance::SimAppearance desktop;
  followAppearance(desktop);
  GridPaper paper(24);
  paper.resize(40, 40);
  paper.show();
  int notices = 0;
  // Using the paper as context ends the connection when the paper is destroyed, so the lambda and
  // its reference to the counter do not outlive this test.
  QObject::connect(&appearanceNotice(), &AppearanceNotice::changed, &paper, [&] { ++notices; });
  desktop.set({true, false});
  EXPECT_TRUE(darkAppearance());
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(pixel(paper.grab().toImage(), 0, 0), QColor(0x15, 0x17, 0x1C));
  desktop.set({true, true});
  EXPECT_TRUE(reduceMotion());
  // The first value of set() is dark and the second reduced motion. A change of motion alone is
  // announced too.
  EXPECT_EQ(notices, 2);
  desktop.set({false, true});
  EXPECT_EQ(pixel(paper.grab().toImage(), 0, 0), QColor(0xF6, 0xF1, 0xE6));
  // Takes the handler off again before the local desktop object goes away.
  desktop.setChangeHandler(nullptr);
}

}  // namespace
}  // namespace pelorin::kit
