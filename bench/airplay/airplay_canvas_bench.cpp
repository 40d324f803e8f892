// The AirPlay canvas's hot paths on Xorg with the dummy driver (needs root):
// - present: the capture queue's hand-off of one picture to the canvas
//   presenter and its Qt layer (goal: median ≤ 50 µs);
// - paint: converting and drawing one 1080p NV12 picture aspect-fit into a
//   1920 × 1080 canvas, as the window's paint does (goal: median ≤ 4 ms);
// - guard check: one pointer check of the guard, the pointer outside the
//   forbidden zone (the steady case) and inside it (a warp) (goal: median
//   ≤ 100 µs). The time from the pointer entering the canvas to its warp is
//   at most one 4 ms period plus one check.
// Each reports its median and 99th percentile and the cores it may run on.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <vector>

#include "airplay/airplay_pointer_guard.h"
#include "airplay/canvas_presenter.h"
#include "base/virtual_main_queue.h"
#include "bench_cores.h"
#include "displays/display_events.h"
#include "platform/canvas/qt/nv12_painter.h"
#include "platform/canvas/qt/qt_canvas.h"
#include "platform/display/x11/x11_display_server.h"
#include "platform/pointer/x11/x11_pointer_source.h"
#include "support/process.h"
#include "support/x_server.h"

namespace {

using namespace pelorin;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void report(benchmark::State& state, const std::vector<double>& us) {
  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["cores"] = double(pelorin::bench::allowedCores().size());
}

// One Xorg server and one Qt application for the whole program.
struct World {
  std::unique_ptr<testing::TestXServer> x;
  QApplication* application = nullptr;
  std::string failure;

  static World& shared() {
    static World world = [] {
      World w;
      if (geteuid() != 0) {
        w.failure = "Xorg with the dummy driver runs as root only";
        return w;
      }
      w.x = testing::TestXServer::xorgDummy();
      if (!w.x->running()) {
        w.failure = w.x->failure();
        return w;
      }
      qputenv("QT_QPA_PLATFORM", "xcb");
      qputenv("DISPLAY", QByteArray::fromStdString(w.x->display()));
      static int argc = 1;
      static char name[] = "airplay_canvas_bench";
      static char* argv[] = {name, nullptr};
      w.application = new QApplication(argc, argv);
      return w;
    }();
    return world;
  }
};

std::shared_ptr<video::Picture> picture1080p() {
  std::shared_ptr<video::Picture> picture = video::Picture::make(1920, 1080);
  for (int plane = 0; plane < 2; ++plane) {
    for (int y = 0; y < picture->planeRows(plane); ++y) {
      std::uint8_t* row = picture->plane(plane) + y * picture->stride(plane);
      for (int x = 0; x < picture->planeWidthBytes(plane); ++x) row[x] = static_cast<std::uint8_t>(16 + (x + y) % 200);
    }
  }
  return picture;
}

void presentHandOff(benchmark::State& state) {
  auto& world = World::shared();
  if (!world.application) {
    state.SkipWithError(world.failure.c_str());
    return;
  }
  base::VirtualMainQueue queue;
  auto server = platform::X11DisplayServer::connect(queue, world.x->display().c_str());
  auto canvas = server ? platform::QtCanvasService::make(server, queue) : nullptr;
  if (!canvas) {
    state.SkipWithError("no canvas service");
    return;
  }
  CanvasPresenter presenter(*canvas);
  auto window = canvas->makeWindow(1920, 1080, presenter.layer());
  std::shared_ptr<const video::Picture> picture = picture1080p();
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    presenter.layer()->flush();  // the window took the last one
    QCoreApplication::processEvents();
    state.ResumeTiming();
    const auto start = Clock::now();
    presenter.present(picture, base::MediaTime::make(1, 60));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, us);
}

void paint1080p(benchmark::State& state) {
  auto& world = World::shared();
  if (!world.application) {
    state.SkipWithError(world.failure.c_str());
    return;
  }
  platform::Nv12Painter painter;
  QImage canvas(1920, 1080, QImage::Format_RGB32);
  auto picture = picture1080p();
  std::uint64_t sequence = 0;
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    QPainter p(&canvas);
    // A new picture each time: converted, not taken from the kept image.
    bool painted = painter.paint(p, *picture, ++sequence, canvas.rect());
    p.end();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!painted) state.SkipWithError("the picture could not be converted");
  }
  report(state, us);
}

void guardCheck(benchmark::State& state, bool inside) {
  auto& world = World::shared();
  if (!world.application) {
    state.SkipWithError(world.failure.c_str());
    return;
  }
  const std::string& d = world.x->display();
  testing::runProcess({"xrandr", "-d", d, "--addmode", "DUMMY1", "1920x1080"});
  testing::runProcess({"xrandr", "-d", d, "--output", "DUMMY1", "--mode", "1920x1080", "--pos", "1920x0"});
  auto pointer = platform::X11PointerSource::connect(d.c_str());
  if (!pointer) {
    state.SkipWithError("no pointer");
    return;
  }
  std::int64_t changes = 0;
  {
    auto& events = DisplayEvents::shared();
    std::lock_guard lock(events.lock);
    changes = events.endCount;
  }
  AirPlayPointerGuard guard(pointer);
  guard.setZones({{Rect{1920, 0, 1920, 1080}}, {Rect{0, 0, 1920, 1080}}, changes});
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    pointer->warp(inside ? platform::DisplayPoint{2500, 500} : platform::DisplayPoint{700, 500});
    state.ResumeTiming();
    const auto start = Clock::now();
    guard.check();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  if (inside && pointer->location() != platform::DisplayPoint{1919, 500}) state.SkipWithError("the guard did not warp");
  report(state, us);
}

void guardCheckOutside(benchmark::State& state) { guardCheck(state, false); }
void guardCheckWarping(benchmark::State& state) { guardCheck(state, true); }

BENCHMARK(presentHandOff)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(paint1080p)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(guardCheckOutside)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(guardCheckWarping)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
