// From the sender's key-frame request to the key frame handed to onFrame, on
// a still 1920×1080 screen captured from Xvfb at 30 frames per second and
// encoded by x264 with 2 threads: the latest picture is re-sent one frame
// duration after the request, then encoded.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "base/task.h"
#include "base/virtual_main_queue.h"
#include "capture/screen_capture.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"
#include "support/process.h"
#include "support/x_painter.h"
#include "support/x_server.h"

namespace {

using namespace pelorin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Raw tick count of the steady clock, handed to the capture as its uptime source.
std::uint64_t monotonicNow() { return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()); }

// onFrame counts key frames under a mutex. Each iteration notes that count, requests a key frame
// from another thread and sleeps until the count rises, and the elapsed time is reported as manual
// time.
void KeyFrameRequestToKeyFrame(benchmark::State& state) {
  av_log_set_level(AV_LOG_ERROR);
  auto server = testing::TestXServer::xvfb(1920, 1080);
  if (!server->running()) {
    state.SkipWithError(server->failure().c_str());
    return;
  }
  testing::runProcess({"xrandr", "-d", server->display(), "--setmonitor", "TV", "1920/508x1080/286+0+0", "none"});
  testing::XPainter painter(server->display());
  // Eight stripes of 240 pixels fill the 1920-pixel width, their colours running from 0x203040 to
  // 0xC910B0. They are painted once, before the capture starts, so the screen stays still.
  for (int i = 0; i < 8; ++i) painter.fill(i * 240, 0, 240, 1080, 0x203040 + static_cast<std::uint32_t>(i) * 0x182010);

  auto service = std::make_shared<platform::X11CaptureService>(server->display());
  std::optional<platform::ShareableDisplay> display;
  const auto content = std::get<platform::ShareableContent>(service->readContent(false));
  for (const auto& candidate : content.displays) {
    if (candidate.frame == platform::CaptureRect{0, 0, 1920, 1080}) display = candidate;
  }
  if (!display) {
    state.SkipWithError("no 1920x1080 monitor");
    return;
  }
  // Runs only inside runUntil, which is called for start and stop, so the waits in between rely on
  // onFrame arriving without it.
  base::VirtualMainQueue queue;
  ScreenCapture::Wiring wiring;
  wiring.mainQueue = &queue;
  wiring.service = service;
  encoder::ffmpeg::FfmpegEncoderOptions options;
  options.cores = 2;
  wiring.encoderFactory = std::make_shared<encoder::ffmpeg::FfmpegEncoderFactory>(options);
  wiring.uptime = monotonicNow;
  ScreenCapture capture(wiring, {});

  std::mutex mutex;
  std::condition_variable changed;
  int keys = 0, frames = 0;
  capture.onFrame = [&](const Bytes&, std::int64_t, bool key) {
    std::lock_guard lock(mutex);
    frames += 1;
    if (key) keys += 1;
    changed.notify_all();
  };
  auto started = base::spawn(queue, capture.start({platform::ContentFilter::ofDisplay(*display)}, {std::nullopt},
                                                  VideoQuality{"fullHD1080", 1920, 1080, 8'000'000, 30}, false,
                                                  AudioCodec::aac, {display->displayID}));
  queue.runUntil([&] { return started.done(); });
  {
    std::unique_lock lock(mutex);
    // The opening key frame must be counted before measuring, or it could pass for the answer to
    // the first request. The predicate also catches one that came before this wait began.
    if (!changed.wait_for(lock, 10s, [&] { return keys >= 1; })) {
      state.SkipWithError("no first key frame");
      return;
    }
  }

  std::vector<double> latencies;
  for (auto _ : state) {
    int before = 0;
    {
      std::lock_guard lock(mutex);
      // Read before the request, since a key frame arriving before a later read would already be
      // in the count and the wait would miss it.
      before = keys;
    }
    // The measured time includes starting and joining the sender thread.
    const auto asked = Clock::now();
    // As the sender's thread does in its key-frame callback.
    std::thread sender([&] { capture.requestKeyFrame(); });
    sender.join();
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 5s, [&] { return keys > before; })) {
      state.SkipWithError("no key frame");
      break;
    }
    const std::chrono::duration<double> latency = Clock::now() - asked;
    state.SetIterationTime(latency.count());
    latencies.push_back(latency.count() * 1000);
  }
  // With no samples, size() - 1 would wrap around and the index would be out of range.
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
      // Rounds to the nearest rank: with 60 samples the median is index 30 (29.5 + 0.5) and the
      // 95th percentile index 56 (56.05 + 0.5, cut down).
      return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * (latencies.size() - 1) + 0.5))];
    };
    state.counters["median_ms"] = at(0.5);
    state.counters["p95_ms"] = at(0.95);
    state.counters["cores"] = encoder::ffmpeg::availableCores();
    state.counters["encoder_threads"] = 2;
    std::printf("request to key frame: median %.1f ms, p95 %.1f ms over %zu requests; %d cores, encoder on 2 threads\n",
                at(0.5), at(0.95), latencies.size(), encoder::ffmpeg::availableCores());
  }
  {
    // The lock ends with this block, because onFrame needs the mutex if frames still arrive while
    // the capture stops.
    std::lock_guard lock(mutex);
    state.counters["frames_out"] = frames;
  }
  auto stopped = base::spawn(queue, capture.stop());
  queue.runUntil([&] { return stopped.done(); });
}

BENCHMARK(KeyFrameRequestToKeyFrame)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
