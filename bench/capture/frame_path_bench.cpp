// The capture's frame path alone, on the simulated encoder: one 1920×1080
// picture from encode() on the calling thread, through admission, the
// capture queue and submission, the encoder's output thread, the sample
// checks and Annex B, to onFrame. Reports ms per frame and the cores the
// process may use. The goal is at most 0.1 ms per frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/virtual_main_queue.h"
#include "bench_cores.h"
#include "capture/screen_capture.h"
#include "platform/encoder/sim/sim_compression_session.h"

namespace {

using namespace pelorin;

void framePath(benchmark::State& state) {
  base::VirtualMainQueue queue;  // onStats lands here, once a second; nobody serves it
  ScreenCapture::Wiring wiring;
  wiring.mainQueue = &queue;
  wiring.encoderFactory = std::make_shared<encoder::sim::SimEncoderFactory>();
  wiring.uptime = [] { return std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()); };
  ScreenCapture capture(wiring, {});
  std::atomic<std::int64_t> frames{0};
  capture.onFrame = [&](const Bytes&, std::int64_t, bool) { frames.fetch_add(1, std::memory_order_release); };
  capture.prepareEncoder(VideoQuality{"fullHD1080", 1920, 1080, 8'000'000, 60});
  std::shared_ptr<const video::Picture> picture = video::Picture::make(1920, 1080);
  std::int64_t frame = 0;
  for (auto _ : state) {
    capture.encode(picture, base::MediaTime::make(frame, 60));
    frame += 1;
    while (frames.load(std::memory_order_acquire) < frame) std::this_thread::yield();
  }
  const auto counts = capture.submissionsForTesting();
  state.counters["cores"] = double(bench::allowedCores().size());
  state.counters["dropped"] = double(counts.dropped);
}

BENCHMARK(framePath)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
