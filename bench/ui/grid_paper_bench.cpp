// Painting the dot paper of a 940 × 760 window at spacing 18 (2,184 dots) into
// an image, single-threaded in Qt's raster engine: the whole window, a strip
// exposed by a small repaint, and for comparison the same dots as one path
// with one fill. Goal for the whole window: 3 ms or less.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include "ui/kit/ink.h"
#include "ui/kit/surfaces.h"

namespace {

using pelorin::kit::GridPaper;

constexpr double kSpacing = 18;
const QSizeF kWindow(940, 760);

void paintArea(benchmark::State& state, const QRectF& area) {
  QImage image(kWindow.toSize(), QImage::Format_ARGB32_Premultiplied);
  const auto dots = GridPaper::dotCentres(kWindow, kSpacing, area).size();
  for (auto _ : state) {
    QPainter painter(&image);
    GridPaper::paint(painter, kWindow, kSpacing, area);
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
  state.counters["dots"] = static_cast<double>(dots);
}

void wholeWindow(benchmark::State& state) { paintArea(state, QRectF(QPointF(), kWindow)); }
void exposedStrip(benchmark::State& state) { paintArea(state, QRectF(0, 300, 940, 40)); }

void onePathOneFill(benchmark::State& state) {
  QImage image(kWindow.toSize(), QImage::Format_ARGB32_Premultiplied);
  const auto centres = GridPaper::dotCentres(kWindow, kSpacing, QRectF(QPointF(), kWindow));
  for (auto _ : state) {
    QPainterPath dots;
    dots.setFillRule(Qt::WindingFill);
    for (const QPointF& c : centres) dots.addEllipse(QRectF(c.x() - 0.7, c.y() - 0.7, 1.4, 1.4));
    QPainter painter(&image);
    painter.fillRect(image.rect(), pelorin::kit::Ink::paper().resolved());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(dots, pelorin::kit::Ink::grid().resolved());
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
  state.counters["dots"] = static_cast<double>(centres.size());
}

BENCHMARK(wholeWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(exposedStrip)->Unit(benchmark::kMillisecond);
BENCHMARK(onePathOneFill)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
