#pragma once
// Shared by the kit's tests: an offscreen application with DejaVu Sans, the
// kit clock on a virtual main queue, renders to images and their comparison
// with the reference pictures beside these tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <functional>
#include <string>

#include "base/virtual_main_queue.h"
#include "support/tree_paths.h"
#include "ui/kit/appearance.h"
#include "ui/kit/clock.h"

namespace pelorin::kit::testing {

inline QApplication& offscreenApplication() {
  static QApplication* application = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_SCALE_FACTOR", "1");
    static int argc = 1;
    static char name[] = "ui_kit_tests";
    static char* argv[] = {name, nullptr};
    auto* app = new QApplication(argc, argv);  // lives as long as the test process
    const int font = QFontDatabase::addApplicationFont("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    if (font >= 0) QApplication::setFont(QFont(QFontDatabase::applicationFontFamilies(font).value(0), 12));
    QFontDatabase::addApplicationFont("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
    return app;
  }();
  return *application;
}

// The kit clock on a virtual queue, wall time at a fixed instant; the light
// appearance with motion allowed.
class KitTest : public ::testing::Test {
 protected:
  // A wall time in the middle of a boiling phase n that is a multiple of 3.
  static constexpr double kReferenceStart = 300000000.5 / 7;

  void SetUp() override {
    offscreenApplication();
    setKitClock(&clock_);
    setAppearance({});
  }
  void TearDown() override {
    setAppearance({});
    setKitClock(nullptr);
  }
  void advance(double seconds) {
    queue_.advance(base::fromSeconds(seconds));
    QCoreApplication::processEvents();
  }

  base::VirtualMainQueue queue_;
  QueueKitClock clock_{queue_, kReferenceStart};
};

inline QImage render(int width, int height, const QColor& background,
                     const std::function<void(QPainter&)>& paint) {
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(1);
  image.fill(background);
  QPainter painter(&image);
  paint(painter);
  painter.end();
  return image;
}

inline QImage grabWidget(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  widget.render(&image);
  return image;
}

// Writes the picture for looking at: <build>/ui_kit_pictures/<name>.png.
inline void savePicture(const QImage& image, const std::string& name) {
  const QString folder = QString::fromStdString(pelorin::testing::buildPath("ui_kit_pictures"));
  QDir().mkpath(folder);
  image.save(folder + "/" + QString::fromStdString(name) + ".png");
}

// The share of pixels (0 … 1) whose channels differ by more than `tolerance`.
inline double differingShare(const QImage& a, const QImage& b, int tolerance) {
  if (a.size() != b.size()) return 1;
  const QImage x = a.convertToFormat(QImage::Format_ARGB32), y = b.convertToFormat(QImage::Format_ARGB32);
  long differing = 0;
  for (int row = 0; row < x.height(); ++row) {
    for (int column = 0; column < x.width(); ++column) {
      const QRgb p = x.pixel(column, row), q = y.pixel(column, row);
      const int d = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
      if (d > tolerance) ++differing;
    }
  }
  return static_cast<double>(differing) / (x.width() * x.height());
}

// Compares with <folder>/<name>.png under the sources (small antialiasing
// differences allowed). PELORIN_WRITE_REFERENCES=1 writes the reference instead.
inline void expectMatchesReference(const QImage& image, const std::string& name,
                                   const std::string& folder = "tests/ui/kit/references") {
  savePicture(image, name);
  const QString path = QString::fromStdString(pelorin::testing::sourcePath(folder + "/" + name + ".png"));
  if (qEnvironmentVariableIsSet("PELORIN_WRITE_REFERENCES")) {
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_TRUE(image.save(path));
    return;
  }
  const QImage reference(path);
  ASSERT_FALSE(reference.isNull()) << "no reference picture " << path.toStdString();
  EXPECT_LT(differingShare(image, reference, 24), 0.002) << name;
}

}  // namespace pelorin::kit::testing
