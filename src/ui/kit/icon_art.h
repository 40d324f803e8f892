#pragma once
// The application icon: a paper tile with a dot grid, a TV with a pointer on
// its screen, a laptop and a dotted arc between them. Exact geometry in its
// own fixed colours (not the kit palette), so it looks the same in either
// appearance.
#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QWidget>

namespace pelorin::kit {

// The mouse-pointer arrow.
struct Pointer {
  QPainterPath path(const QRectF& rect) const;
};

class AppIconArt : public QWidget {
 public:
  static constexpr int kSide = 1024;

  struct Colors {
    QColor paper = QColor::fromRgbF(0.965f, 0.945f, 0.902f);
    QColor ink = QColor::fromRgbF(0.11f, 0.12f, 0.17f);
    QColor orange = QColor::fromRgbF(0.949f, 0.329f, 0.176f);
  };

  explicit AppIconArt(QWidget* parent = nullptr);
  explicit AppIconArt(const Colors& colors, QWidget* parent = nullptr);

  const Colors& colors() const { return colors_; }

  // The tile's outline in the 1024 square.
  static QPainterPath tile();
  // Paints the art into the painter's 1024 × 1024 square from its origin.
  static void paint(QPainter& painter, const Colors& colors);
  // The art on a transparent 1024 × 1024 picture.
  static QImage renderImage(const Colors& colors);
  static QImage renderImage();

  QSize sizeHint() const override { return {kSide, kSide}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Colors colors_;
};

// Writes the art as a 1024 × 1024 PNG file; false when it could not be written.
bool writeAppIcon(const QString& path);

// Blurs the picture in place with a Gaussian of the given standard
// deviation (three passes per axis would be cheaper; the icon is drawn once).
void gaussianBlur(QImage& image, double sigma);

}  // namespace pelorin::kit
