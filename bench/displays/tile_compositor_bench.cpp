// Joining four tiles whose images all changed: 960 × 540 tiles into a
// 1920 × 1080 picture and 1920 × 1080 tiles into 3840 × 2160. Bytes are the
// NV12 bytes written per picture (width × height × 1.5). The third argument
// is how many earlier pictures stay in use (by an encoder), so the pool
// rotates through its buffers instead of reusing one warm buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>

#include "displays/tile_compositor.h"

namespace {

void composeFourChangedTiles(benchmark::State& state) {
  const int tileWidth = static_cast<int>(state.range(0));
  const int tileHeight = static_cast<int>(state.range(1));
  const auto held = static_cast<std::size_t>(state.range(2));
  const double w = tileWidth;
  const double h = tileHeight;
  pelorin::TileCompositor compositor(2 * tileWidth, 2 * tileHeight,
                                     {pelorin::Rect{0, 0, w, h}, pelorin::Rect{w, 0, w, h}, pelorin::Rect{0, h, w, h},
                                      pelorin::Rect{w, h, w, h}},
                                     {});
  std::vector<std::shared_ptr<pelorin::video::Picture>> tiles;
  for (int k = 0; k < 4; ++k) {
    tiles.push_back(pelorin::video::Picture::make(tileWidth, tileHeight));
    for (int plane = 0; plane < 2; ++plane) {
      std::memset(tiles.back()->plane(plane), 40 * (k + 1),
                  static_cast<std::size_t>(tiles.back()->stride(plane) * tiles.back()->planeRows(plane)));
    }
  }
  std::deque<pelorin::TileCompositor::PicturePtr> inUse;
  for (auto _ : state) {
    for (int k = 0; k < 4; ++k) compositor.store(k, tiles[static_cast<std::size_t>(k)]);
    auto picture = compositor.compose();
    benchmark::DoNotOptimize(picture->plane(0));
    inUse.push_back(std::move(picture));
    while (inUse.size() > held) inUse.pop_front();
  }
  const auto bytes = static_cast<std::int64_t>(4) * tileWidth * tileHeight * 3 / 2;
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(composeFourChangedTiles)
    ->ArgNames({"tileWidth", "tileHeight", "held"})
    ->Args({960, 540, 0})
    ->Args({960, 540, 3})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 3})
    ->Unit(benchmark::kMillisecond);
