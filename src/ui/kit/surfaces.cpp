/*
 * Builds the outline shapes behind the kit's surfaces and paints them. Shapes are computed as
 * paths or point lists first, by functions that need no widget, and the static paint methods can
 * draw into whatever painter the caller passes. MarkerHighlight is the one part with changing
 * state: events of its target move, show and hide it, while setOn starts two transitions whose
 * values paintEvent reads on each frame. Its geometry and its swash frame rely on the same two
 * margins, so these must change together.
 */
#include "ui/kit/surfaces.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "ui/kit/decorative.h"
#include "ui/kit/miter.h"
#include "ui/kit/scribble.h"

namespace pelorin::kit {
namespace {

// The diameter of a dot; half of it, 0.7, is how far a dot reaches from its centre.
constexpr double kGridDotSize = 1.4;

// Continuous corners: each corner is two mirror-image cubics. The curve
// leaves the edge 1.528 r before the corner with zero curvature and meets its
// mirror on the diagonal 0.29 r in from both edges, so the curvature has no
// jump anywhere (unlike a circular arc, which jumps from 0 to 1/r).
constexpr double kCornerExtent = 1.528;
constexpr double kCornerInset = 0.29;

// Room around a highlighted widget for the swash's overhang, jitter and rise.
constexpr int kSwashMarginX = 8;
constexpr int kSwashMarginY = 6;

// One dot drawn once, at one sub-pixel position, to be copied: the raster
// engine's ellipse costs far more than copying 16 pixels.
struct DotSprite {
  // The fractional part of a dot's centre, at least 0 and below 1 on both axes. Dots with the same
  // phase cover their pixels alike and can share one image.
  QPointF phase;
  QImage image;
};

// Copying a sprite matches a directly drawn dot only if sprite pixels land on whole device pixels.
// Scaling, rotation or a shift such as 0.5 would resample the image, so only whole-number
// translations (and the identity) pass.
bool integerTranslation(const QTransform& t) {
  return t.type() <= QTransform::TxTranslate && t.dx() == std::floor(t.dx()) && t.dy() == std::floor(t.dy());
}

QPen outlinePen(const QColor& color, double width) {
  QPen pen(color, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  pen.setMiterLimit(kMiterLimit);
  return pen;
}

template <typename Visit>
void forEachDot(const QSizeF& canvas, double spacing, const QRectF& area, Visit visit) {
  const double W = canvas.width(), H = canvas.height();
  if (!std::isfinite(spacing) || !(spacing > 0) || !std::isfinite(W) || !std::isfinite(H)) return;
  const double reach = kGridDotSize / 2;
  // Indices of the first and last dot touching the area, found without
  // walking the rows and columns outside it.
  auto first = [&](double from) { return std::max(0.0, std::ceil((from - reach - spacing / 2) / spacing)); };
  // With spacing 20 on a canvas 200 wide, an area from 30.5 to 100 gives first = ceil(19.8 / 20) =
  // 1 and last = floor(90.7 / 20) = 4, so centres 30, 50, 70 and 90. The dot at 30 counts because
  // its edge reaches 30.7.
  auto last = [&](double to, double limit) {
    return std::floor((std::min(to + reach, limit) - spacing / 2) / spacing);
  };
  const double rowFirst = first(area.top()), rowLast = last(area.bottom(), H);
  const double columnFirst = first(area.left()), columnLast = last(area.right(), W);
  for (double row = rowFirst; row <= rowLast; ++row) {
    const double y = spacing / 2 + row * spacing;
    // The limit used for the last index still admits a centre exactly on the canvas edge: spacing
    // 20 and height 90 give row 4 at y = 90. This check drops it.
    if (!(y < H)) break;
    for (double column = columnFirst; column <= columnLast; ++column) {
      const double x = spacing / 2 + column * spacing;
      if (!(x < W)) break;
      visit(QPointF(x, y));
    }
  }
}

}  // namespace

// Pushes the outline samples by the seeded wobble and smooths them into a closed curve. A
// rectangle or radius that is not finite yields no samples, and therefore an empty path.
QPainterPath SketchRect::path(const QRectF& rect) const {
  return Scribble::closedCurve(Scribble::roundedRect(rect, radius, wobble, seed));
}

SketchPanel::SketchPanel(const Look& look, QWidget* parent) : QWidget(parent), look_(look) {}

void SketchPanel::setLook(const Look& look) {
  look_ = look;
  update();
}

// A radius of 10 becomes 14; from about 11.43 upwards the cap of 16 applies.
double SketchPanel::cornerRadius(double radius) { return std::min(16.0, radius * 1.4); }

// A rectangle with negative sizes is normalized first, and one with a value that is not finite
// gives an empty path. A NaN radius is refused because clamping would pass it on, while an
// infinite one simply clamps to half the shorter side.
QPainterPath SketchPanel::continuousRoundedRect(const QRectF& given, double cornerRadius) {
  QPainterPath path;
  path.setFillRule(Qt::WindingFill);
  const QRectF rect = given.normalized();
  if (!std::isfinite(rect.x()) || !std::isfinite(rect.y()) || !std::isfinite(rect.width()) ||
      !std::isfinite(rect.height()) || std::isnan(cornerRadius))
    return path;
  const double half = std::min(rect.width(), rect.height()) / 2;
  const double r = std::clamp(cornerRadius, 0.0, half);
  if (r <= 0) {
    path.addRect(rect);
    return path;
  }
  // On a 100 × 40 rectangle with r = 10 the curve starts 15.28 before the corner. With r = 20 that
  // would be 30.56, so it is held at 20, where the curves of two neighbouring corners meet in the
  // middle of the short side instead of crossing.
  const double a = std::min(kCornerExtent * r, half), d = kCornerInset * r;
  // Corners clockwise from the top right; `in` points back along the edge
  // that arrives, `out` along the edge that leaves.
  struct Corner {
    QPointF at, in, out;
  };
  const Corner corners[4] = {{rect.topRight(), {-1, 0}, {0, 1}},
                             {rect.bottomRight(), {0, -1}, {-1, 0}},
                             {rect.bottomLeft(), {1, 0}, {0, -1}},
                             {rect.topLeft(), {0, 1}, {1, 0}}};
  // This is also where the last corner, the top left, ends its curve, so closing the subpath adds
  // no visible edge.
  path.moveTo(rect.topLeft() + QPointF(a, 0));
  for (const Corner& c : corners) {
    path.lineTo(c.at + a * c.in);
    // The start and both control points lie on the edge, which makes the curvature zero there. At
    // the diagonal both cubics have the tangent d × (out − in), so they join without a kink;
    // changing one of them means mirroring the change in the other.
    path.cubicTo(c.at + (a + 2 * d) / 2 * c.in, c.at + 2 * d * c.in, c.at + d * (c.in + c.out));
    path.cubicTo(c.at + 2 * d * c.out, c.at + (a + 2 * d) / 2 * c.out, c.at + a * c.out);
  }
  path.closeSubpath();
  return path;
}

void SketchPanel::paint(QPainter& painter, const QRectF& rect, const Look& look) {
  const QPainterPath shape = continuousRoundedRect(rect, cornerRadius(look.radius));
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(shape, look.fill.resolved());
  // drawPath also fills with the current brush. Clearing it keeps the two outlines from painting
  // over the card's fill.
  painter.setBrush(Qt::NoBrush);
  if (look.lift > 0.05) {
    painter.setPen(outlinePen(Ink::shadow().resolved(), 1));
    painter.drawPath(shape.translated(look.lift * 0.5, look.lift * 0.5));
  }
  painter.setPen(outlinePen(look.stroke.resolved(), look.lineWidth * 0.62));
  painter.drawPath(shape);
  painter.restore();
}

void SketchPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // A widget cannot draw outside itself: keep the outer half of the stroke
  // and the lift outline inside.
  const double margin = look_.lineWidth * 0.62 / 2 + (look_.lift > 0.05 ? look_.lift * 0.5 + 0.5 : 0);
  paint(painter, QRectF(rect()).adjusted(margin, margin, -margin, -margin), look_);
}

QPainterPath MarkerSwash::path(const QRectF& rect) const {
  const double inset = rect.height() * 0.08;
  const QRectF R = rect.adjusted(-5, inset, 5, -inset);
  std::vector<QPointF> points;
  for (int i = 0; i <= 5; ++i) {
    const double t = i / 5.0;
    points.emplace_back(R.left() + R.width() * t, R.top() + centredWobble(seed, i) * 1.6 - 2 * t);
  }
  for (int i = 0; i <= 5; ++i) {
    const double t = i / 5.0;
    // Here t runs from right to left, hence 1 − t for the climb. The index offset of 20 gives the
    // bottom edge other hash values than the top, which uses 0 to 5.
    points.emplace_back(R.right() - R.width() * t, R.bottom() + centredWobble(seed, i + 20) * 1.6 - 2 * (1 - t));
  }
  return Scribble::closedCurve(points);
}

MarkerHighlight::MarkerHighlight(QWidget* target, bool on, std::int64_t seed)
    : QWidget(target->parentWidget()),
      target_(target),
      on_(on),
      seed_(seed),
      scale_(on ? 1 : 0.001),
      opacity_(on ? 1 : 0),
      ticker_([this] { return scale_.running() || opacity_.running(); }, [this] { update(); }) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  markDecorative(this);
  target->installEventFilter(this);
  // As a sibling of the target, the highlight would otherwise outlive it until their shared parent
  // is destroyed.
  connect(target, &QObject::destroyed, this, &QObject::deleteLater);
  follow();
  // The event filter reports only later changes, so the present visibility has to be copied once.
  setVisible(target->isVisible());
}

// Repeating the current state returns early, which leaves a running animation undisturbed.
void MarkerHighlight::setOn(bool on) {
  if (on == on_) return;
  on_ = on;
  const double duration = on ? kOnDuration : kOffDuration;
  scale_.animate(on ? 1 : 0.001, duration);
  opacity_.animate(on ? 1 : 0, duration);
  ticker_.kick();
  update();
}

void MarkerHighlight::setSeed(std::int64_t seed) {
  if (seed == seed_) return;
  seed_ = seed;
  update();
}

// Undoes the margins added by follow(): a 100 × 20 target gives a 116 × 32 widget with the frame
// at (8, 6), sized 100 × 20.
QRectF MarkerHighlight::swashFrame() const {
  const QSize size = target_ ? target_->size() : QSize();
  return QRectF(kSwashMarginX, kSwashMarginY, size.width(), size.height());
}

void MarkerHighlight::follow() {
  if (!target_) return;
  setGeometry(target_->geometry().adjusted(-kSwashMarginX, -kSwashMarginY, kSwashMarginX, kSwashMarginY));
  stackUnder(target_);
}

// Reacts to the target's events without consuming them, so the target still handles each one
// itself.
bool MarkerHighlight::eventFilter(QObject* watched, QEvent* event) {
  if (watched == target_) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
        follow();
        break;
      case QEvent::Show:
        follow();
        show();
        break;
      case QEvent::Hide:
        hide();
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void MarkerHighlight::paintEvent(QPaintEvent*) {
  const double opacity = opacity_.value();
  if (opacity <= 0) return;
  const QRectF frame = swashFrame();
  const double anchor = isRightToLeft() ? frame.right() : frame.left();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(opacity);
  // Scaling happens about the leading edge, so the swash grows in reading direction. With the
  // anchor at 8 and a scale of 0.5, a right edge at 108 is drawn at 58.
  painter.translate(anchor, 0);
  painter.scale(scale_.value(), 1);
  painter.translate(-anchor, 0);
  painter.fillPath(MarkerSwash{seed_}.path(frame), Ink::marker().resolved());
}

// Searches the siblings of `view` for its highlight, so repeated calls update a single one instead
// of stacking several. A new one belongs to the parent widget.
MarkerHighlight* markerHighlight(QWidget* view, bool on, std::int64_t seed) {
  QWidget* parent = view ? view->parentWidget() : nullptr;
  if (!parent) return nullptr;
  for (QObject* child : parent->children()) {
    if (auto* highlight = dynamic_cast<MarkerHighlight*>(child); highlight && highlight->target() == view) {
      highlight->setSeed(seed);
      highlight->setOn(on);
      return highlight;
    }
  }
  return new MarkerHighlight(view, on, seed);
}

GridPaper::GridPaper(double spacing, QWidget* parent) : QWidget(parent), spacing_(spacing) {
  // paint() covers the whole repaint area with paper colour first, so Qt need not erase the
  // background.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void GridPaper::setSpacing(double spacing) {
  spacing_ = spacing;
  update();
}

// A centre may lie up to 0.7 outside `area`, since its dot still reaches in.
std::vector<QPointF> GridPaper::dotCentres(const QSizeF& canvas, double spacing, const QRectF& area) {
  std::vector<QPointF> centres;
  forEachDot(canvas, spacing, area, [&](QPointF centre) { centres.push_back(centre); });
  return centres;
}

void GridPaper::paint(QPainter& painter, const QSizeF& canvas, double spacing, const QRectF& area) {
  painter.save();
  // Dots across the edge of the area must not be blended twice over pixels
  // painted before.
  painter.setClipRect(area, Qt::IntersectClip);
  painter.fillRect(area, Ink::paper().resolved());
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const QColor grid = Ink::grid().resolved();
  painter.setBrush(grid);
  const double reach = kGridDotSize / 2;
  if (spacing < kGridDotSize) {
    // Dots that overlap must be one fill, or their overlaps would darken.
    QPainterPath dots;
    dots.setFillRule(Qt::WindingFill);
    forEachDot(canvas, spacing, area,
               [&](QPointF c) { dots.addEllipse(QRectF(c.x() - reach, c.y() - reach, kGridDotSize, kGridDotSize)); });
    painter.drawPath(dots);
  } else if (!integerTranslation(painter.transform())) {
    // A pre-drawn image would be resampled under this transform, so each dot is drawn as an
    // ellipse.
    forEachDot(canvas, spacing, area,
               [&](QPointF c) { painter.drawEllipse(QRectF(c.x() - reach, c.y() - reach, kGridDotSize, kGridDotSize)); });
  } else {
    // Dots this far apart never overlap, so drawing them one by one gives the
    // pixels of one fill of them all; copies of a pre-drawn dot per
    // sub-pixel position are many times faster still.
    constexpr std::size_t kMaxSprites = 16;
    // A spacing of 20 needs one sprite, as the centres 10, 30, 50 share phase 0. A spacing of
    // 20.25 cycles through .125, .375, .625 and .875 on each axis, which makes exactly 16.
    std::vector<DotSprite> sprites;
    forEachDot(canvas, spacing, area, [&](QPointF c) {
      const QPointF origin(std::floor(c.x()), std::floor(c.y()));
      const QPointF phase = c - origin;
      auto sprite = std::find_if(sprites.begin(), sprites.end(), [&](const DotSprite& s) { return s.phase == phase; });
      if (sprite == sprites.end()) {
        // Further phases are drawn directly, which bounds both the images kept and the search
        // through them.
        if (sprites.size() == kMaxSprites) {
          painter.drawEllipse(QRectF(c.x() - reach, c.y() - reach, kGridDotSize, kGridDotSize));
          return;
        }
        QImage image(4, 4, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter dot(&image);
        dot.setRenderHint(QPainter::Antialiasing);
        dot.setPen(Qt::NoPen);
        dot.setBrush(grid);
        // The extra pixel leaves room to the left and above: the dot spans from 0.3 to below 2.7,
        // inside the 4 × 4 image. drawImage below takes that pixel off again.
        dot.drawEllipse(QRectF(1 + phase.x() - reach, 1 + phase.y() - reach, kGridDotSize, kGridDotSize));
        // The painter has to let go of the image before it is moved into the list.
        dot.end();
        sprites.push_back({phase, std::move(image)});
        sprite = sprites.end() - 1;
      }
      painter.drawImage(origin - QPointF(1, 1), sprite->image);
    });
  }
  painter.restore();
}

void GridPaper::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  // The canvas is the whole widget even for a partial repaint, so the dots keep their places
  // whatever area is redrawn.
  paint(painter, size(), spacing_, event->rect());
}

}  // namespace pelorin::kit
