// The pointer overlay's per-picture cost on one core: compose() with a
// 32 × 32 pointer at 300 % (copy included) at 1080p and 4K, the blend
// alone, a pointer sample, and the render-queue work of a new colour key
// (tables) and of a new shape or scale (layer).
#include <benchmark/benchmark.h>

#include <thread>

#include "capture/cursor_overlay.h"
#include "platform/display/sim/sim_display_server.h"
#include "platform/pointer/sim/sim_pointer_source.h"

namespace pelorin {
namespace {

// Row y is filled from x = 0 to y / 2 + 4: black at both ends, white between, and zero (fully
// transparent) beyond. Row 0 covers x = 0 to 4 and row 31 covers 0 to 19, so the shape has opaque,
// edge and empty pixels to blend.
platform::PointerImage arrow() {
  std::vector<std::uint32_t> pixels(32 * 32, 0);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x <= y / 2 + 4 && x < 32; ++x) pixels[y * 32 + x] = x == 0 || x == y / 2 + 4 ? 0xff000000u : 0xffffffffu;
  return *platform::PointerImage::make(32, 32, {1, 1}, std::move(pixels));
}

// Brings an overlay to its steady state before timing starts. The pointer has its image and place
// before configure() and refreshShape(), and the first compose() then has a shape to request a
// layer for.
struct Setup {
  std::shared_ptr<platform::SimDisplayServer> displays = std::make_shared<platform::SimDisplayServer>();
  std::shared_ptr<platform::SimPointerSource> pointer = std::make_shared<platform::SimPointerSource>();
  std::shared_ptr<CursorOverlay> overlay;
  std::shared_ptr<video::Picture> picture;

  Setup(int width, int height) {
    platform::SimDisplayPlug plug;
    plug.modes = {platform::DisplayMode{1, width, height, width, height, 60}};
    auto display = displays->addDisplay(plug);
    overlay = CursorOverlay::make({pointer, displays, nullptr, {}});
    pointer->setImage(arrow());
    pointer->setLocation(platform::DisplayPoint{width / 2.0, height / 2.0});
    overlay->configure({{display, {}}}, 300);
    overlay->refreshShape();
    picture = video::Picture::make(width, height);
    picture->fillBlack();
    overlay->compose(picture);  // asks for the layer
    // The layer is made on another queue. Without this wait the first timed compose() could run
    // before it is ready and hand back the picture with no pointer drawn.
    CursorOverlay::renderQueue().waitUntilIdle();
  }
};

void composeAt(benchmark::State& state, int width, int height) {
  Setup setup(width, height);
  double x = width / 2.0;
  for (auto _ : state) {
    setup.pointer->setLocation(platform::DisplayPoint{x, height / 2.0});
    // Moves the pointer one pixel per picture, so no two composes in a row share a position. At
    // 1080p x climbs from 960 to 1061, then returns to 960.
    x = x > width / 2.0 + 100 ? width / 2.0 : x + 1;
    auto out = setup.overlay->compose(setup.picture);
    // Getting the same picture back means compose() drew nothing, and the time would leave out the
    // copy and the blend.
    if (out == setup.picture) state.SkipWithError("no pointer drawn");
    benchmark::DoNotOptimize(out->plane(0));
  }
}

void BM_Compose1080p(benchmark::State& state) { composeAt(state, 1920, 1080); }
void BM_Compose4K(benchmark::State& state) { composeAt(state, 3840, 2160); }

void BM_BlendOnly(benchmark::State& state) {
  Setup setup(1920, 1080);
  auto shape = *setup.overlay->shape();
  auto key = CursorOverlay::lightKey(*setup.picture);
  // Scale 3 is the 300 % given to configure() in Setup.
  auto layers = setup.overlay->layers(key, {shape, 3});
  if (!layers.layer) {
    state.SkipWithError("no layer");
    return;
  }
  auto target = video::Picture::make(1920, 1080);
  // Copied once, outside the loop, so only the blend is timed. Each round blends over the result
  // of the one before.
  CursorOverlay::copy(*setup.picture, *target);
  state.counters["layer_px"] = layers.layer->width * layers.layer->height;
  for (auto _ : state) {
    setup.overlay->blend(*layers.layer, 960, 540, *target, *layers.light);
    benchmark::ClobberMemory();
  }
}

void BM_Sample(benchmark::State& state) {
  Setup setup(1920, 1080);
  for (auto _ : state) benchmark::DoNotOptimize(setup.overlay->sample());
}

void BM_MakeLight(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(CursorOverlay::makeLight(CursorOverlay::Space::bt709, false, 1, 0.2126f, 0.0722f));
}

void BM_PrepareLayer(benchmark::State& state) {
  Setup setup(1920, 1080);
  auto shape = *setup.overlay->shape();
  auto key = CursorOverlay::lightKey(*setup.picture);
  double scale = 3;
  for (auto _ : state) {
    scale = scale == 3 ? 3.0001 : 3;  // a new scale each time: a new layer, the light reused
    setup.overlay->prepare(key, {shape, scale});
  }
}

BENCHMARK(BM_Compose1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Compose4K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlendOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sample)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MakeLight)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrepareLayer)->Unit(benchmark::kMicrosecond);

// The initialiser runs the lambda during static initialisation, which adds the context line before
// the benchmarks run. The value itself carries nothing.
const bool context = [] {
  benchmark::AddCustomContext("threads_measured", "1 (the calling thread)");
  return true;
}();

}  // namespace
}  // namespace pelorin
