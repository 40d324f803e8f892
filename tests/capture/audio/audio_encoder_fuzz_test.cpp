// PCM comes from the sound server and other programs: random formats, sizes,
// frame lengths and times must never crash, read outside a buffer or reach
// undefined behaviour (this runs under AddressSanitizer and
// UndefinedBehaviorSanitizer), with the scripted and the FFmpeg converters.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "capture/audio_encoder.h"
#include "platform/encoder/audio/ffmpeg/ffmpeg_audio_converter.h"
#include "platform/encoder/audio/sim/sim_audio_converter.h"

namespace pelorin {
namespace {

using audio::AudioFormat;
using audio::SampleType;

// Seeded random draws decide all the input here, so a failing seed can be run again with the same
// build. fuzzEncoder drives one AudioEncoder through many rounds with formats from randomFormat,
// buffers from randomBuffer and times from randomPts, and returns how many packets came out. Two
// tests run it with different converters and require a minimum of packets, so that refusing nearly
// all input does not pass. The last test checks AudioEncoder::pcmBuffer by itself, byte by byte.
class Random {
 public:
  explicit Random(std::uint32_t seed) : engine_(seed) {}
  // Both ends are included, and low must not exceed high.
  std::int64_t between(std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(engine_);
  }
  bool chance(int percent) { return between(1, 100) <= percent; }
  template <typename T>
  T pick(const std::vector<T>& values) {
    // The list must not be empty, or the range would run from 0 to -1.
    return values[static_cast<std::size_t>(between(0, static_cast<std::int64_t>(values.size()) - 1))];
  }

 private:
  std::mt19937 engine_;
};

AudioFormat randomFormat(Random& random, int maxChannels) {
  const double rate = random.pick<double>({0, -44100, NAN, INFINITY, 7999, 8000, 11025, 22050, 44100, 48000, 96000,
                                           384000, 384001, 47999.5, 1e300});
  // One draw in ten ignores maxChannels and can give zero, negative or too many channels.
  const int channels = random.chance(90) ? static_cast<int>(random.between(1, maxChannels))
                                         : static_cast<int>(random.between(-2, 40));
  const auto type = random.pick<SampleType>({SampleType::float32, SampleType::int16, SampleType::int32, SampleType::other});
  AudioFormat format = AudioFormat::make(rate, channels, type, random.chance(50));
  // A sample type of `other` has its frame size made up each time. Known types get one in 5% of
  // draws, so the size can contradict the type and channel count.
  if (type == SampleType::other || random.chance(5)) format.bytesPerFrame = static_cast<std::uint32_t>(random.between(0, 300));
  return format;
}

// Noise from a cheap generator seeded at random: sizes reach megabytes.
std::vector<std::uint8_t> randomBytes(Random& random, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  auto state = static_cast<std::uint32_t>(random.between(1, 0x7fffffff));
  for (auto& byte : bytes) {
    // The state wraps at 32 bits by design. The top byte is used because the low bits of such a
    // generator repeat after short cycles.
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

// A buffer that may lie about itself: frame length beyond its blocks, blocks
// missing, short or extra.
audio::PcmBuffer randomBuffer(Random& random, const AudioFormat& format, std::uint32_t maxFrames) {
  audio::PcmBuffer buffer;
  buffer.format = format;
  buffer.frameCapacity = static_cast<std::uint32_t>(random.between(0, maxFrames));
  // Drawn apart from the capacity, so it can exceed it even without the extreme value.
  buffer.frameLength = random.chance(10) ? std::numeric_limits<std::uint32_t>::max()
                                         : static_cast<std::uint32_t>(random.between(0, maxFrames));
  // A made-up format can have a negative channel count, so the block count is held at zero or
  // above.
  std::int64_t blocks = std::max(format.bufferCount(), 0);
  if (random.chance(10)) blocks = random.between(0, 40);
  // Frames of real layouts whole; oversized made-up frames cut, to keep memory low.
  const std::size_t frameBytes = format.bytesPerFrame <= 160 ? format.bytesPerFrame : 16;
  for (std::int64_t i = 0; i < blocks; ++i) {
    std::size_t size = std::size_t{buffer.frameCapacity} * frameBytes;
    if (random.chance(15)) size = static_cast<std::size_t>(random.between(0, static_cast<std::int64_t>(size) + 64));
    buffer.channels.push_back(randomBytes(random, size));
  }
  return buffer;
}

// Extreme times are returned without moving the clock, so the next call carries on from where it
// was. Ordinary steps go back by up to 200,000 or forward by up to 300,000, giving overlaps as
// well as gaps.
std::int64_t randomPts(Random& random, std::int64_t& clock) {
  if (random.chance(5)) {
    return random.pick<std::int64_t>({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                      0, -1});
  }
  clock += random.between(-200'000, 300'000);
  return clock;
}

std::size_t fuzzEncoder(std::shared_ptr<const encoder::AudioConverterFactory> converters, std::uint32_t seed, int rounds,
                 int maxChannels, std::uint32_t maxFrames) {
  Random random(seed);
  AudioEncoder encoder(std::move(converters));
  std::size_t packets = 0;
  encoder.onPacket = [&](const std::vector<std::uint8_t>& bytes, std::int64_t) {
    // A packet without bytes must not reach the receiver, even though the scripted converter's
    // sizes include 0.
    EXPECT_FALSE(bytes.empty());
    ++packets;
  };
  std::int64_t clock = 1'000'000'000;
  AudioFormat format = randomFormat(random, maxChannels);
  for (int round = 0; round < rounds; ++round) {
    // The format usually stays for several rounds, so a converter gets to take a run of buffers
    // before a change arrives in mid-stream.
    if (random.chance(15)) format = randomFormat(random, maxChannels);
    if (random.chance(5)) encoder.setCodec(random.chance(50) ? AudioCodec::aac : AudioCodec::opus);
    if (random.chance(5)) encoder.setMuted(!encoder.muted());
    encoder.encode(randomBuffer(random, format, maxFrames), randomPts(random, clock));
    // Whatever was just fed in, a converter may exist only together with an input format that can
    // be converted.
    if (encoder.hasConverter()) {
      EXPECT_TRUE(encoder.inputFormat() && encoder::isConvertible(*encoder.inputFormat()));
    }
  }
  return packets;
}

TEST(AudioEncoderFuzz, ScriptedConverterTakesAnyInput) {
  encoder::SimAudioScript script;
  script.packetSizes = {0, 300, 1, 2000, 64};
  script.failingConversions = {3, 17, 40};
  std::size_t packets = 0;
  for (std::uint32_t seed = 1; seed <= 10; ++seed) {
    packets += fuzzEncoder(std::make_shared<encoder::SimAudioConverterFactory>(script), seed, 150, 40, 4000);
  }
  EXPECT_GT(packets, 50u) << "nearly every input was refused";
}

TEST(AudioEncoderFuzz, FfmpegConverterTakesAnyInput) {
  av_log_set_level(AV_LOG_QUIET);
  std::size_t packets = 0;
  for (std::uint32_t seed = 1; seed <= 8; ++seed) packets += fuzzEncoder(encoder::ffmpegAudioConverters(), seed, 60, 32, 3000);
  EXPECT_GT(packets, 50u) << "nearly every input was refused";
}

TEST(AudioEncoderFuzz, PcmBufferCopiesOnlyWhatBothSidesHold) {
  Random random(7);
  for (int round = 0; round < 3000; ++round) {
    audio::PcmPayload sample;
    // A few samples claim up to 4,294,967,295 frames, far more than their blocks of at most 3000
    // bytes can hold.
    sample.frameCount = static_cast<std::uint32_t>(random.chance(3) ? random.between(0, 0xffffffff) : random.between(0, 600));
    const auto blocks = random.between(0, 40);
    for (std::int64_t i = 0; i < blocks; ++i) {
      sample.buffers.push_back(randomBytes(random, static_cast<std::size_t>(random.between(0, 3000))));
    }
    std::optional<AudioFormat> description;
    if (random.chance(90)) description = randomFormat(random, 40);

    const auto buffer = AudioEncoder::pcmBuffer(sample, description);
    // Refusing is a valid answer to any input here; the checks below bind only the buffers that
    // were made.
    if (!buffer) continue;
    ASSERT_TRUE(description && description->isValid());
    EXPECT_EQ(buffer->format, *description);
    EXPECT_EQ(buffer->frameLength, sample.frameCount);
    ASSERT_EQ(buffer->channels.size(), static_cast<std::size_t>(description->bufferCount()));
    for (std::size_t i = 0; i < buffer->channels.size(); ++i) {
      const auto& to = buffer->channels[i];
      ASSERT_EQ(to.size(), std::size_t{sample.frameCount} * description->bytesPerFrame);
      // A missing block counts as nothing copied and a short one fills only the front. With 600
      // frames of 4 bytes and a block of 1000, 1000 bytes are copied and the other 1400 must be
      // zero.
      const std::size_t copied = i < sample.buffers.size() ? std::min(sample.buffers[i].size(), to.size()) : 0;
      if (copied > 0) {
        EXPECT_TRUE(std::equal(to.begin(), to.begin() + static_cast<std::ptrdiff_t>(copied), sample.buffers[i].begin()));
      }
      EXPECT_TRUE(std::all_of(to.begin() + static_cast<std::ptrdiff_t>(copied), to.end(), [](auto b) { return b == 0; }));
    }
  }
}

}  // namespace
}  // namespace pelorin
