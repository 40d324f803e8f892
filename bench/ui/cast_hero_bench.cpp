// One frame of the regular status picture while live (480 points wide),
// painted single-threaded into an image with Qt's raster engine on one
// pinned core: the whole picture, and the link alone, which is what each
// 1/30 s tick repaints. Goal for the whole picture: 1.5 ms or less (30
// frames a second under 5 % of a core).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "ui/kit/cast_hero.h"
#include "ui/kit/clock.h"

namespace {

using pelorin::kit::CastHero;
using pelorin::kit::FlowLink;

void wholePicture(benchmark::State& state) {
  CastHero hero(CastHero::Stage::live, "Salon", "Chromecast · 1080p", "Écran principal", false);
  hero.resize(480, hero.sizeHint().height());
  hero.show();
  QImage image(hero.size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    image.fill(Qt::transparent);
    hero.render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
  state.counters["cores"] = 1;
}

void liveLinkOnly(benchmark::State& state) {
  QImage image(140, 84, QImage::Format_ARGB32_Premultiplied);
  double t = pelorin::kit::kitClock().referenceSeconds();
  for (auto _ : state) {
    image.fill(Qt::transparent);
    QPainter painter(&image);
    FlowLink::paint(painter, QRectF(0, 0, 140, 50), CastHero::Stage::live, t, 1, false);
    painter.end();
    t += 1.0 / 30;
    benchmark::DoNotOptimize(image.constBits());
  }
  state.counters["cores"] = 1;
}

BENCHMARK(wholePicture)->Unit(benchmark::kMillisecond);
BENCHMARK(liveLinkOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // One core, the one we start on.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
