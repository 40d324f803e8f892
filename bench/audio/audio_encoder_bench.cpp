// CPU time of the audio encoder per second of sound: conversion to 48 kHz
// stereo and AAC or Opus at 128 kbit/s, fed 10 ms capture buffers. One
// iteration is one second of sound, so the CPU time per iteration is the
// figure (goal: at most 20 ms on one core).
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_cores.h"
#include "capture/audio_encoder.h"
#include "platform/encoder/audio/ffmpeg/ffmpeg_audio_converter.h"

namespace pelorin {
namespace {

using audio::AudioFormat;
using audio::SampleType;

// One second of a 440 Hz tone with a little noise, in 10 ms buffers.
std::vector<audio::PcmBuffer> oneSecond(const AudioFormat& format) {
  std::vector<audio::PcmBuffer> buffers;
  const auto slice = static_cast<std::uint32_t>(format.sampleRate / 100);
  std::uint32_t noise = 1;
  for (std::uint32_t first = 0; first < 100 * slice; first += slice) {
    audio::PcmBuffer buffer = audio::PcmBuffer::make(format, slice).value();
    buffer.frameLength = slice;
    for (std::uint32_t i = 0; i < slice; ++i) {
      noise = noise * 1664525u + 1013904223u;
      const double value = 0.4 * std::sin(2 * M_PI * 440 * (first + i) / format.sampleRate) +
                           0.01 * (static_cast<double>(noise >> 16) / 65536.0 - 0.5);
      for (int c = 0; c < format.channelCount; ++c) {
        if (format.sampleType == SampleType::float32) {
          const auto v = static_cast<float>(value);
          std::memcpy(buffer.channels[static_cast<std::size_t>(c)].data() + i * 4, &v, 4);
        } else {
          const auto v = static_cast<std::int16_t>(std::lround(value * 32767));
          std::memcpy(buffer.channels[0].data() + (i * format.channelCount + c) * 2, &v, 2);
        }
      }
    }
    buffers.push_back(std::move(buffer));
  }
  return buffers;
}

void encodeSeconds(benchmark::State& state, AudioCodec codec, AudioFormat format) {
  av_log_set_level(AV_LOG_ERROR);
  const std::vector<audio::PcmBuffer> second = oneSecond(format);
  AudioEncoder encoder(encoder::ffmpegAudioConverters());
  encoder.setCodec(codec);
  std::size_t packets = 0;
  encoder.onPacket = [&](const std::vector<std::uint8_t>&, std::int64_t) { ++packets; };
  std::int64_t pts = 0;
  for (auto _ : state) {
    for (const audio::PcmBuffer& buffer : second) {
      encoder.encode(buffer, pts);
      pts += 10'000;
    }
  }
  state.counters["packets_per_second_of_sound"] =
      static_cast<double>(packets) / static_cast<double>(state.iterations());
  state.counters["cores"] = pelorin::bench::allowedCoreCount();
  state.SetLabel("time per iteration = one second of sound, on one thread");
}

BENCHMARK_CAPTURE(encodeSeconds, aac_48k_float_stereo, AudioCodec::aac, AudioFormat::standard(48000, 2))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeSeconds, aac_44k1_int16_stereo, AudioCodec::aac,
                  AudioFormat::make(44100, 2, SampleType::int16, true))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeSeconds, opus_48k_float_stereo, AudioCodec::opus, AudioFormat::standard(48000, 2))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeSeconds, opus_44k1_int16_stereo, AudioCodec::opus,
                  AudioFormat::make(44100, 2, SampleType::int16, true))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelorin
