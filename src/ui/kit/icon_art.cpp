/*
 * Draws the application icon from fixed coordinates in a 1024 unit square, back to front, so the
 * order of the painting steps decides what covers what. The same paint routine serves the widget
 * on screen and the picture that is saved as a PNG. The tile's shadow is first drawn into a
 * picture of its own, blurred there by the Gaussian filter and then laid down before the tile. No
 * state is kept between paints except the widget's colours.
 */
#include "ui/kit/icon_art.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <vector>

#include "ui/kit/decorative.h"
#include "ui/kit/miter.h"
#include "ui/kit/surfaces.h"

namespace pelorin::kit {
namespace {

constexpr double kTileSide = 824;
constexpr double kTileRadius = 185;
constexpr double kBorderWidth = 12;
constexpr double kShadowOpacity = 0.28;
constexpr double kShadowRadius = 18;
// A shadow's blur radius covers about two standard deviations of its Gaussian.
constexpr double kShadowSigma = kShadowRadius / 2;
constexpr double kShadowDrop = 12;

constexpr double kDotStart = 40;
constexpr double kDotStep = 44;
constexpr double kTileDotSize = 6;
constexpr double kDotOpacity = 0.12;

QRectF centred(double cx, double cy, double w, double h) { return {cx - w / 2, cy - h / 2, w, h}; }

// Scales the alpha the colour already has instead of replacing it: 0.5 with a factor of 0.12 gives
// 0.06.
QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
  return color;
}

QPen strokePen(const QColor& color, double width, Qt::PenCapStyle cap) {
  QPen pen(color, width, Qt::SolidLine, cap, Qt::MiterJoin);
  pen.setMiterLimit(kMiterLimit);
  return pen;
}

// Must run before the tile is filled, since the whole blurred shape is drawn and the paper then
// hides all but its rim. The margin is ceil(9 × 3) + 1 = 28, so bounds 824 wide need a picture 880
// wide.
void paintShadow(QPainter& painter, const QPainterPath& tile) {
  // Drawn into a picture with room for the blur, then blurred and laid under.
  const int margin = static_cast<int>(std::ceil(kShadowSigma * 3)) + 1;
  const QRectF bounds = tile.boundingRect();
  QImage shadow(static_cast<int>(std::ceil(bounds.width())) + 2 * margin,
                static_cast<int>(std::ceil(bounds.height())) + 2 * margin, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, which the blur would spread.
  shadow.fill(Qt::transparent);
  {
    // The inner scope ends this painter before the blur reads and rewrites the pixels.
    QPainter p(&shadow);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(margin - bounds.left(), margin - bounds.top());
    p.fillPath(tile, withAlpha(Qt::black, kShadowOpacity));
  }
  gaussianBlur(shadow, kShadowSigma);
  // Takes the margin off again so that the shadow lines up with the tile, then moves it down by
  // the drop.
  painter.drawImage(QPointF(bounds.left() - margin, bounds.top() - margin + kShadowDrop), shadow);
}

}  // namespace

// Corners are fractions of the rectangle, starting with the tip at its top left. The shape reaches
// only 0.8 of the width: in a 64 × 84 box at (640, 368) its rightmost corner is at x = 691.2.
QPainterPath Pointer::path(const QRectF& r) const {
  const double x = r.left(), y = r.top(), w = r.width(), h = r.height();
  QPainterPath path;
  path.moveTo(x, y);
  path.lineTo(x, y + 0.82 * h);
  path.lineTo(x + 0.27 * w, y + 0.62 * h);
  path.lineTo(x + 0.45 * w, y + h);
  path.lineTo(x + 0.62 * w, y + 0.93 * h);
  path.lineTo(x + 0.45 * w, y + 0.57 * h);
  path.lineTo(x + 0.8 * w, y + 0.57 * h);
  path.closeSubpath();
  return path;
}

AppIconArt::AppIconArt(QWidget* parent) : AppIconArt(Colors{}, parent) {}

AppIconArt::AppIconArt(const Colors& colors, QWidget* parent) : QWidget(parent), colors_(colors) {
  // Always the full square, whatever room the host offers.
  setFixedSize(kSide, kSide);
  markDecorative(this);
}

// Centred on 512, the 824 wide tile runs from 100 to 924 on both axes.
QPainterPath AppIconArt::tile() {
  return SketchPanel::continuousRoundedRect(centred(kSide / 2.0, kSide / 2.0, kTileSide, kTileSide), kTileRadius);
}

void AppIconArt::paint(QPainter& painter, const Colors& colors) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QPainterPath tilePath = tile();
  const QRectF tileRect = tilePath.boundingRect();

  // 1. The tile: shadow, paper, dots and border, the last two clipped to it.
  paintShadow(painter, tilePath);
  painter.fillPath(tilePath, colors.paper);
  // This inner save confines the clip to the dots and the border; the TV and laptop are painted
  // after it is undone.
  painter.save();
  painter.setClipPath(tilePath);
  painter.setPen(Qt::NoPen);
  painter.setBrush(withAlpha(colors.ink, kDotOpacity));
  // Offsets count from the tile's own corner: 40, 84 and so on up to 788 for a width of 824, which
  // makes 18 columns.
  for (double x = kDotStart; x < tileRect.width(); x += kDotStep) {
    for (double y = kDotStart; y < tileRect.height(); y += kDotStep) {
      painter.drawEllipse(QRectF(tileRect.left() + x, tileRect.top() + y, kTileDotSize, kTileDotSize));
    }
  }
  // A stroke twice as wide, clipped to the tile, is the border inside its edge.
  painter.strokePath(tilePath, strokePen(withAlpha(colors.ink, 0.9), 2 * kBorderWidth, Qt::FlatCap));
  painter.restore();

  // 2. TV screen, 3. pointer, 4. TV frame.
  const QRectF screen = centred(655, 400, 300, 190);
  painter.fillPath(SketchPanel::continuousRoundedRect(screen, 34), withAlpha(colors.orange, 0.13));
  painter.fillPath(Pointer{}.path(centred(672, 410, 64, 84)), colors.ink);
  // The 34 wide stroke reaches 17 inwards, which leaves an opening of 396 × 286 and so a 48 wide
  // band of paper around the 300 × 190 screen.
  painter.strokePath(SketchPanel::continuousRoundedRect(centred(655, 400, 430, 320), 64),
                     strokePen(colors.orange, 34, Qt::FlatCap));

  // 5. Antennas and legs.
  QPainterPath sticks;
  // The ends at y = 238 and 562 lie within the frame's stroke, whose centre lines are at 240 and
  // 560, so the sticks join the TV without a gap.
  for (const auto& [from, to] : {std::pair{QPointF(600, 238), QPointF(545, 170)},
                                 std::pair{QPointF(710, 238), QPointF(765, 170)},
                                 std::pair{QPointF(540, 562), QPointF(520, 622)},
                                 std::pair{QPointF(770, 562), QPointF(790, 622)}}) {
    sticks.moveTo(from);
    sticks.lineTo(to);
  }
  painter.strokePath(sticks, strokePen(colors.orange, 30, Qt::RoundCap));

  // 6. Laptop screen, 7. laptop base.
  painter.strokePath(SketchPanel::continuousRoundedRect(centred(315, 665, 250, 170), 26),
                     strokePen(colors.ink, 28, Qt::FlatCap));
  QPainterPath base;
  // A radius of 17 is half the height of 34, which rounds the ends fully.
  base.addRoundedRect(centred(315, 772, 320, 34), 17, 17);
  painter.fillPath(base, colors.ink);

  // 8. The arc: zero-length dashes with round caps are dots of the pen's width.
  QPainterPath arc(QPointF(360, 545));
  arc.cubicTo(QPointF(372, 497), QPointF(400, 472), QPointF(432, 470));
  const double arcWidth = 26;
  QPen dots = strokePen(colors.orange, arcWidth, Qt::RoundCap);
  // Each dash and gap spans 0.1 + 42 = 42.1 units, so dots 26 wide stand about 16 apart.
  dots.setDashPattern({0.1 / arcWidth, 42 / arcWidth});  // Qt's dashes are in pen widths
  painter.strokePath(arc, dots);
  painter.restore();
}

QImage AppIconArt::renderImage(const Colors& colors) {
  QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(1);
  // The pixels start undefined, and the art leaves the area outside the tile unpainted apart from
  // the shadow.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  paint(painter, colors);
  return image;
}

QImage AppIconArt::renderImage() { return renderImage(Colors{}); }

void AppIconArt::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, colors_);
}

// The format is named, so the file is a PNG whatever the path's suffix; an empty path returns
// false before anything is rendered.
bool writeAppIcon(const QString& path) { return !path.isEmpty() && AppIconArt::renderImage().save(path, "PNG"); }

// Runs one horizontal and one vertical pass, which together equal the full two-dimensional
// Gaussian: at sigma 9 that is 2 × 55 samples per pixel instead of 55 × 55. A null picture or a
// sigma that is not positive and finite leaves the image as it is; another format is converted and
// stays converted.
void gaussianBlur(QImage& image, double sigma) {
  if (!std::isfinite(sigma) || !(sigma > 0) || image.isNull()) return;
  if (image.format() != QImage::Format_ARGB32_Premultiplied) {
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  const int reach = static_cast<int>(std::ceil(3 * sigma));
  std::vector<double> kernel(2 * reach + 1);
  double sum = 0;
  for (int i = -reach; i <= reach; ++i) sum += kernel[i + reach] = std::exp(-(i * i) / (2 * sigma * sigma));
  // Weights that add up to 1 keep evenly coloured areas at their value.
  for (double& k : kernel) k /= sum;

  const int w = image.width(), h = image.height();
  // Doubles hold the values between the passes, so rounding happens once, at the end. The cast
  // comes first so that the product is not computed in int.
  std::vector<double> in(static_cast<std::size_t>(w) * h * 4), mid(in.size());
  for (int y = 0; y < h; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      double* px = &in[(static_cast<std::size_t>(y) * w + x) * 4];
      px[0] = qAlpha(line[x]), px[1] = qRed(line[x]), px[2] = qGreen(line[x]), px[3] = qBlue(line[x]);
    }
  }
  // Premultiplied channels blur independently; pixels past the edge are transparent.
  auto pass = [&](const std::vector<double>& from, std::vector<double>& to, bool horizontal) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        double acc[4] = {0, 0, 0, 0};
        for (int i = -reach; i <= reach; ++i) {
          const int sx = horizontal ? x + i : x, sy = horizontal ? y : y + i;
          // Skipped samples are not made up for by larger weights, so the picture fades towards
          // its edges.
          if (sx < 0 || sx >= w || sy < 0 || sy >= h) continue;
          const double* px = &from[(static_cast<std::size_t>(sy) * w + sx) * 4];
          const double k = kernel[i + reach];
          for (int c = 0; c < 4; ++c) acc[c] += k * px[c];
        }
        std::copy(acc, acc + 4, &to[(static_cast<std::size_t>(y) * w + x) * 4]);
      }
    }
  };
  // The second pass writes back into `in`, which is where the result is read from below.
  pass(in, mid, true);
  pass(mid, in, false);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const double* px = &in[(static_cast<std::size_t>(y) * w + x) * 4];
      auto channel = [](double v) { return std::clamp(static_cast<int>(std::lround(v)), 0, 255); };
      const int a = channel(px[0]);
      // In premultiplied format no colour may exceed its alpha, hence the cap at a.
      line[x] = qRgba(std::min(channel(px[1]), a), std::min(channel(px[2]), a), std::min(channel(px[3]), a), a);
    }
  }
}

}  // namespace pelorin::kit
