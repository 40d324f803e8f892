// Encode latency of one frame, from the encode call until its sample is
// out, for moving 4:2:0 pictures, with the process pinned to 2 cores (the
// last two it may use). H.264 per x264 preset at 1920×1080, HEVC (x265
// ultrafast) at 1920×1080 and 3840×2160. The rule that picks the x264
// preset takes its table from the 1080p figures. Time is wall-clock time per
// frame; CPU is the whole process's CPU time per frame (all encoder
// threads). About half a minute in all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "bench_cores.h"
#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace pelorin;
using namespace pelorin::encoder;

std::vector<std::shared_ptr<const video::Picture>> movingPictures(int width, int height, int count) {
  std::vector<std::shared_ptr<const video::Picture>> pictures;
  std::uint32_t seed = 1;
  for (int frame = 0; frame < count; ++frame) {
    auto picture = video::Picture::make(width, height);
    for (int y = 0; y < height; ++y) {
      std::uint8_t* row = picture->plane(0) + y * picture->stride(0);
      for (int x = 0; x < width; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const bool light = (((x + 8 * frame) / 32) + ((y + 4 * frame) / 32)) % 2 != 0;
        row[x] = static_cast<std::uint8_t>((light ? 170 : 50) + (seed >> 28));
      }
    }
    for (int y = 0; y < picture->planeRows(1); ++y) {
      std::fill_n(picture->plane(1) + y * picture->stride(1), picture->planeWidthBytes(1),
                  static_cast<std::uint8_t>(112 + frame % 32));
    }
    picture->attachments = {1, 1, 1};
    pictures.push_back(std::move(picture));
  }
  return pictures;
}

void encodeLatency(benchmark::State& state, Codec codec, int width, int height, ffmpeg::X264Preset preset) {
  av_log_set_level(AV_LOG_ERROR);  // no per-frame rate-control warnings in the figures
  const int cores = bench::runOn(bench::lastCores(2));
  const auto pictures = movingPictures(width, height, 16);
  std::atomic<int> samples{0};
  ffmpeg::FfmpegEncoderFactory factory({.cores = cores, .preset = preset, .completeTimeLimit = std::chrono::seconds(30)});
  auto created = factory.create({width, height, codec, {true, true},
                                 [&](std::uint64_t, Status status, InfoFlags, const Sample* sample) {
                                   if (status == kNoError && sample) samples.fetch_add(1);
                                 }});
  if (!created.session) {
    state.SkipWithError("no session");
    return;
  }
  CompressionSession& session = *created.session;
  const std::int64_t bitRate = width * height > 2'073'600 ? 20'000'000 : 8'000'000;
  session.setProperty(Property::averageBitRate, bitRate);
  session.setProperty(Property::expectedFrameRate, std::int64_t{60});
  if (session.prepareToEncodeFrames() != kNoError) {
    state.SkipWithError("not prepared");
    return;
  }
  std::int64_t frame = 0;
  for (auto _ : state) {
    const std::int64_t pts = frame * 16'667;
    session.encodeFrame(pictures[static_cast<std::size_t>(frame) % pictures.size()], pts, 16'667, frame == 0,
                        static_cast<std::uint64_t>(frame + 1));
    if (session.completeFrames(pts) != kNoError) {
      state.SkipWithError("stalled");
      break;
    }
    ++frame;
  }
  state.counters["cores"] = cores;
  state.counters["samples"] = samples.load();
}

}  // namespace

BENCHMARK_CAPTURE(encodeLatency, h264_1080p_ultrafast, Codec::h264, 1920, 1080, ffmpeg::X264Preset::ultrafast)
    ->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(encodeLatency, h264_1080p_superfast, Codec::h264, 1920, 1080, ffmpeg::X264Preset::superfast)
    ->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(encodeLatency, h264_1080p_veryfast, Codec::h264, 1920, 1080, ffmpeg::X264Preset::veryfast)
    ->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(encodeLatency, hevc_1080p_ultrafast, Codec::hevc, 1920, 1080, ffmpeg::X264Preset::ultrafast)
    ->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(encodeLatency, hevc_2160p_ultrafast, Codec::hevc, 3840, 2160, ffmpeg::X264Preset::ultrafast)
    ->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->MeasureProcessCPUTime();
