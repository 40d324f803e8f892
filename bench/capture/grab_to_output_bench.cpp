// Grab to encoder output at 1920×1080, 60 frames per second: the X11 capture
// of a test Xvfb whose screen changes all the time, x264 through the capture's
// frame path, to onFrame. The capture and the encoder run on the last 2 cores
// the process may use; the X server and the painter on the others. Reports
// the median and 95th percentile from grab to onFrame, the frames out and the
// admission drops, and each stage's own median and 95th percentile as the
// capture's one-second reports give them (delivery: grab to the frame path;
// encoder: submission to output). Prints one line delivered_fps=N
// asked_fps=M, with SHORT at its end when fewer than 95 % of the asked
// frames came out.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task.h"
#include "bench_cores.h"
#include "base/virtual_main_queue.h"
#include "capture/screen_capture.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"
#include "support/x_noise.h"
#include "support/x_server.h"

namespace {

using namespace pelorin;
using namespace std::chrono_literals;

constexpr int kAskedFps = 60;

std::int64_t monotonicMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(q * double(values.size() - 1) + 0.5))];
}

void grabToOutput(benchmark::State& state) {
  av_log_set_level(AV_LOG_ERROR);
  const std::vector<int> encoderCores = bench::lastCores(2);
  std::vector<int> others;
  for (int core : bench::allowedCores()) {
    if (std::find(encoderCores.begin(), encoderCores.end(), core) == encoderCores.end()) others.push_back(core);
  }
  if (others.empty()) others = encoderCores;
  // The X server and the painter inherit the other cores.
  bench::runOn(others);
  auto server = testing::TestXServer::xvfb(1920, 1080);
  if (!server->running()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  std::atomic<bool> painting{true};
  std::thread painter([&, display = server->display()] {
    testing::XNoisePainter noise(display, 960, 544);
    while (painting) noise.step();
  });
  bench::runOn(encoderCores);

  base::VirtualMainQueue queue;
  auto service = std::make_shared<platform::X11CaptureService>(server->display());
  const auto display = std::get<platform::ShareableContent>(service->readContent(false)).displays.at(0);
  ScreenCapture::Wiring wiring;
  wiring.mainQueue = &queue;
  wiring.service = service;
  wiring.encoderFactory = std::make_shared<encoder::ffmpeg::FfmpegEncoderFactory>(
      encoder::ffmpeg::FfmpegEncoderOptions{.cores = int(encoderCores.size())});
  wiring.uptime = [] { return std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()); };
  ScreenCapture capture(wiring, {});
  std::mutex mutex;
  std::vector<double> latencies;
  std::vector<CapturePipelineStats> reports;
  std::int64_t sent = 0, dropped = 0;
  capture.onFrame = [&](const Bytes&, std::int64_t pts, bool) {
    const double ms = double(monotonicMicroseconds() - pts) / 1000.0;
    std::lock_guard lock(mutex);
    latencies.push_back(ms);
  };
  capture.onPipelineStats = [&](const CapturePipelineStats& stats) {
    std::lock_guard lock(mutex);
    reports.push_back(stats);
  };
  capture.onStats = [&](std::int64_t s, std::int64_t d) {
    sent += s;
    dropped += d;
  };

  auto started = base::spawn(queue, capture.start({platform::ContentFilter::ofDisplay(display)}, {std::nullopt},
                                                  VideoQuality{"fullHD1080", 1920, 1080, 8'000'000, kAskedFps}, false,
                                                  AudioCodec::aac, {display.displayID}));
  queue.runUntil([&] { return started.done(); });
  double cpu = 0;
  std::size_t framesOut = 0;
  double measuredSeconds = 0;
  for (auto _ : state) {
    // Ten seconds of frames; the first second is left out as warm-up.
    queue.runUntil([] { return false; }, 1s);
    {
      std::lock_guard lock(mutex);
      latencies.clear();
      reports.clear();
    }
    sent = dropped = 0;
    const double before = cpuSeconds();
    const auto from = std::chrono::steady_clock::now();
    queue.runUntil([] { return false; }, 10s);
    measuredSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    cpu = cpuSeconds() - before;
    std::lock_guard lock(mutex);
    framesOut = latencies.size();
  }
  auto stopped = base::spawn(queue, capture.stop());
  queue.runUntil([&] { return stopped.done(); });
  painting = false;
  painter.join();

  std::lock_guard lock(mutex);
  std::vector<double> delivery, encoding;
  for (const auto& report : reports) {
    if (report.captureDeliveryP50) delivery.push_back(*report.captureDeliveryP50);
    if (report.encoderP50) encoding.push_back(*report.encoderP50);
  }
  std::vector<double> deliveryP95, encodingP95;
  for (const auto& report : reports) {
    if (report.captureDeliveryP95) deliveryP95.push_back(*report.captureDeliveryP95);
    if (report.encoderP95) encodingP95.push_back(*report.encoderP95);
  }
  state.counters["median_ms"] = percentile(latencies, 0.5);
  state.counters["p95_ms"] = percentile(latencies, 0.95);
  state.counters["frames"] = double(latencies.size());
  state.counters["sent"] = double(sent);
  state.counters["admission_drops"] = double(dropped);
  state.counters["delivery_p50_ms"] = percentile(delivery, 0.5);
  state.counters["delivery_p95_ms"] = percentile(deliveryP95, 0.5);
  state.counters["encoder_p50_ms"] = percentile(encoding, 0.5);
  state.counters["encoder_p95_ms"] = percentile(encodingP95, 0.5);
  // This process only (capture and encoder; the painter's thread too).
  state.counters["cpu_ms_per_frame"] = framesOut ? cpu * 1000 / double(framesOut) : 0;
  state.counters["encoder_cores"] = double(encoderCores.size());
  state.counters["other_cores"] = double(others.size());
  const double delivered = measuredSeconds > 0 ? double(latencies.size()) / measuredSeconds : 0;
  state.counters["delivered_fps"] = delivered;
  std::printf("delivered_fps=%.1f asked_fps=%d%s\n", delivered, kAskedFps,
              delivered < 0.95 * kAskedFps ? " SHORT" : "");
}

BENCHMARK(grabToOutput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
