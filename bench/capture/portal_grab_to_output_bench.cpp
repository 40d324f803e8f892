// Capture to encoder output at 1920×1080, 60 frames per second, on a Wayland
// desktop beside the X11 figures of grab_to_output_bench: a headless GNOME
// desktop whose client paints new noise in a 960×544 block every frame, its
// screen-cast portal and PipeWire stream, x264 through the capture's frame
// path, to onFrame. The capture and the encoder run on the last 2 cores the
// process may use; the desktop on the others. Reports the median and 95th
// percentile from the picture's arrival to onFrame, the frames out, this
// process's CPU time per frame out (the compositor's own work is not in it),
// the whole pictures it copied per frame out, its resident memory with the
// part the compositor's screen-cast buffers hold, and the machine's load.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/task.h"
#include "base/virtual_main_queue.h"
#include "bench_cores.h"
#include "memory/process_memory.h"
#include "capture/screen_capture.h"
#include "platform/capture/portal/portal_capture_service.h"
#include "platform/capture/portal/stream_picture.h"
#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"
#include "support/avahi_daemon.h"
#include "support/wayland_desktop.h"

namespace {

using namespace pelorin;
using namespace std::chrono_literals;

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

void portalGrabToOutput(benchmark::State& state) {
  av_log_set_level(AV_LOG_ERROR);
  const std::vector<int> encoderCores = bench::lastCores(2);
  std::vector<int> others;
  for (int core : bench::allowedCores()) {
    if (std::find(encoderCores.begin(), encoderCores.end(), core) == encoderCores.end()) others.push_back(core);
  }
  if (others.empty()) others = encoderCores;
  // The desktop's processes inherit the other cores.
  bench::runOn(others);
  std::string whyNot;
  auto desktop = testing::WaylandDesktop::start(whyNot, 1920, 1080);
  if (!desktop) {
    state.SkipWithError(whyNot.c_str());
    return;
  }
  const std::string token = desktop->seedMonitorConsent();
  auto client = desktop->showNoise();
  bench::runOn(encoderCores);

  base::VirtualMainQueue queue;
  auto consent = std::make_shared<platform::MemoryConsentStore>();
  auto service = std::make_shared<platform::PortalCaptureService>(platform::PortalCaptureService::Options{
      .busAddress = desktop->busAddress(), .waylandDisplay = desktop->waylandDisplay(), .consent = consent,
      .choiceLimit = 15s});
  const auto display = std::get<platform::ShareableContent>(service->readContent()).displays.at(0);
  const auto filter = platform::ContentFilter::ofDisplay(display);
  consent->remember(platform::PortalCaptureService::consentKey(filter), token);
  ScreenCapture::Wiring wiring;
  wiring.mainQueue = &queue;
  wiring.service = service;
  wiring.encoderFactory = std::make_shared<encoder::ffmpeg::FfmpegEncoderFactory>(
      encoder::ffmpeg::FfmpegEncoderOptions{.cores = int(encoderCores.size())});
  wiring.uptime = [] { return std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()); };
  ScreenCapture capture(wiring, {});
  std::mutex mutex;
  std::vector<double> latencies;
  capture.onFrame = [&](const Bytes&, std::int64_t pts, bool) {
    const double ms = double(monotonicMicroseconds() - pts) / 1000.0;
    std::lock_guard lock(mutex);
    latencies.push_back(ms);
  };
  auto started = base::spawn(queue, capture.start({filter}, {std::nullopt},
                                                  VideoQuality{"fullHD1080", 1920, 1080, 8'000'000, 60}, false,
                                                  AudioCodec::aac, {display.displayID}));
  queue.runUntil([&] { return started.done(); });
  double cpu = 0;
  std::uint64_t copied = 0;
  for (auto _ : state) {
    // Ten seconds of frames; the first second is left out as warm-up.
    queue.runUntil([] { return false; }, 1s);
    {
      std::lock_guard lock(mutex);
      latencies.clear();
    }
    const double before = cpuSeconds();
    const std::uint64_t copiedBefore = platform::streamPictureBytesCopied();
    queue.runUntil([] { return false; }, 10s);
    cpu = cpuSeconds() - before;
    copied = platform::streamPictureBytesCopied() - copiedBefore;
  }
  // While pictures still flow: the compositor's buffers this process keeps resident.
  if (auto parts = pelorin::bench::partsOf(::getpid())) {
    double total = 0;
    for (const auto& [name, size] : *parts) total += double(size.rssKiB);
    state.counters["rss_mb"] = total / 1024;
    state.counters["screen_cast_buffers_rss_mb"] = double((*parts)["screen-cast buffers"].rssKiB) / 1024;
  }
  std::size_t frames = 0;
  {
    std::lock_guard lock(mutex);
    frames = latencies.size();
  }
  auto stopped = base::spawn(queue, capture.stop());
  queue.runUntil([&] { return stopped.done(); });

  std::lock_guard lock(mutex);
  state.counters["median_ms"] = percentile(latencies, 0.5);
  state.counters["p95_ms"] = percentile(latencies, 0.95);
  state.counters["frames"] = double(frames);
  state.counters["cpu_ms_per_frame"] = frames ? cpu * 1000 / double(frames) : 0;
  state.counters["copies_per_frame"] = frames ? double(copied) / (1920.0 * 1080 * 4) / double(frames) : 0;
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  state.counters["load_1min"] = load;
  state.counters["encoder_cores"] = double(encoderCores.size());
  state.counters["other_cores"] = double(others.size());
}

BENCHMARK(portalGrabToOutput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
