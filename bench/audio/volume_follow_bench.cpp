// System sound on a private PulseAudio with a tone playing:
// - VolumeToGain: from `pactl set-sink-volume` (alternating 100 % and 50 %)
//   to the first delivered buffer at the new gain (goal: median ≤ 50 ms),
//   also split into pactl's own run and the time after it returned;
// - TapStartToSound: from the tap's start to its first buffer of sound.
// Each prints the median in milliseconds and the cores it ran on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "bench_cores.h"
#include "capture/system_audio_tap.h"
#include "platform/audio/pulse/pulse_audio_system.h"
#include "support/pulse_daemon.h"

namespace pelorin {
namespace {

using Clock = std::chrono::steady_clock;
constexpr float kTone = 0.5f;

struct Listener {
  std::mutex mutex;
  std::condition_variable heard;
  float lastPeak = 0;
  std::uint64_t buffers = 0;

  void take(const audio::PcmBuffer& buffer) {
    float loudest = 0;
    const std::uint32_t frames = buffer.readableFrames();
    for (std::uint32_t i = 0; i < frames; ++i) {
      float value;
      std::memcpy(&value, buffer.channels[0].data() + i * sizeof(float), sizeof value);
      loudest = std::max(loudest, std::fabs(value));
    }
    std::lock_guard lock(mutex);
    lastPeak = loudest;
    ++buffers;
    heard.notify_all();
  }
  // Waits until a buffer whose loudest sample is within 2 % of `peak`.
  bool waitFor(float peak) {
    std::unique_lock lock(mutex);
    return heard.wait_for(lock, std::chrono::seconds(10),
                          [&] { return std::fabs(lastPeak - peak) <= 0.02f * peak; });
  }
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Setup {
  std::unique_ptr<testing::PulseDaemon> daemon;
  std::unique_ptr<audio::PulseAudioSystem> system;
  std::unique_ptr<testing::BackgroundProcess> tone;
  std::string whyNot;

  // Skips the benchmark with the reason when the daemon cannot run.
  bool start(benchmark::State& state) {
    daemon = testing::PulseDaemon::start(whyNot);
    if (daemon) system = audio::PulseAudioSystem::connect(daemon->server(), whyNot);
    if (!system) {
      state.SkipWithError(whyNot.c_str());
      return false;
    }
    tone = daemon->playTone(kTone);
    return true;
  }
};

void VolumeToGain(benchmark::State& state) {
  Setup setup;
  if (!setup.start(state)) return;
  base::SerialQueue queue("app.pelorin.capture.audio");
  Listener listener;
  auto tap = SystemAudioTap::make(*setup.system, queue, false);
  tap->onAudio = [&](const audio::PcmBuffer& buffer, std::int64_t) { listener.take(buffer); };
  tap->start(true);
  if (!listener.waitFor(kTone)) {
    state.SkipWithError("no sound");
    return;
  }
  std::vector<double> latencies, pactlTimes, afterChange;
  bool half = true;
  for (auto _ : state) {
    const auto begin = Clock::now();
    setup.daemon->pactl({"set-sink-volume", "@DEFAULT_SINK@", half ? "50%" : "100%"});
    const auto changed = Clock::now();  // pactl waits until the server applied it
    // Gain = volume²: 0.25 at half volume.
    if (!listener.waitFor(half ? 0.25f * kTone : kTone)) {
      state.SkipWithError("the gain never came");
      break;
    }
    const std::chrono::duration<double> took = Clock::now() - begin;
    state.SetIterationTime(took.count());
    latencies.push_back(took.count() * 1000);
    pactlTimes.push_back(std::chrono::duration<double>(changed - begin).count() * 1000);
    afterChange.push_back(std::chrono::duration<double>(Clock::now() - changed).count() * 1000);
    half = !half;
  }
  tap->stop();
  // The pactl program's own start and connection, and what follows it.
  state.counters["pactl_ms"] = median(pactlTimes);
  state.counters["after_change_ms"] = median(afterChange);
  state.counters["median_ms"] = median(latencies);
  state.counters["cores"] = pelorin::bench::allowedCoreCount();
}
BENCHMARK(VolumeToGain)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void TapStartToSound(benchmark::State& state) {
  Setup setup;
  if (!setup.start(state)) return;
  base::SerialQueue queue("app.pelorin.capture.audio");
  std::vector<double> latencies;
  for (auto _ : state) {
    Listener listener;
    auto tap = SystemAudioTap::make(*setup.system, queue, false);
    tap->onAudio = [&](const audio::PcmBuffer& buffer, std::int64_t) { listener.take(buffer); };
    const auto begin = Clock::now();
    tap->start(true);
    if (!listener.waitFor(kTone)) {
      state.SkipWithError("no sound");
      break;
    }
    const std::chrono::duration<double> took = Clock::now() - begin;
    state.SetIterationTime(took.count());
    latencies.push_back(took.count() * 1000);
    tap->stop();
    queue.waitUntilIdle();
  }
  state.counters["median_ms"] = median(latencies);
  state.counters["cores"] = pelorin::bench::allowedCoreCount();
}
BENCHMARK(TapStartToSound)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelorin
