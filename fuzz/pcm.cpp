// Captured sound as the capture hands it to the audio encoder: blocks of any
// size that claim any number of frames, in a format from the input too, are
// copied into a PCM buffer, then (when the input asks) encoded to AAC or Opus
// by the FFmpeg converter the program uses. The buffer must hold the claimed
// frames in full-sized blocks that start with the captured bytes.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "capture/audio_encoder.h"
#include "fuzz_input.h"
#include "platform/encoder/audio/ffmpeg/ffmpeg_audio_converter.h"

namespace {

using pelorin::AudioCodec;
using pelorin::AudioEncoder;
namespace audio = pelorin::audio;

void check(bool condition) {
  if (!condition) std::abort();
}

// A capture period of the sound server holds far less than this (20 ms of
// 48 kHz stereo float is 7.5 KiB); larger claims would only measure the
// allocator, whose fresh pages for each large block took most of the time.
constexpr std::size_t kMaximumBufferBytes = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelorin::fuzzing::FuzzInput input(data, size);
  const std::uint8_t flags = input.byte();
  const int channels = input.byte();
  const auto rateBits = static_cast<std::uint32_t>(input.number(4));
  const auto rawBytesPerFrame = static_cast<std::uint32_t>(input.number(2));
  const double rate = (flags & 0x80) ? static_cast<double>(std::bit_cast<float>(rateBits)) : rateBits;
  const auto type = static_cast<audio::SampleType>((flags >> 2) & 3);
  audio::AudioFormat format = audio::AudioFormat::make(rate, channels, type, (flags & 2) != 0);
  if (flags & 0x10) format.bytesPerFrame = rawBytesPerFrame;

  std::optional<AudioEncoder> encoder;
  if (flags & 0x20) {
    encoder.emplace(pelorin::encoder::ffmpegAudioConverters());
    encoder->setCodec((flags & 1) ? AudioCodec::opus : AudioCodec::aac);
    encoder->setMuted((flags & 0x40) != 0);
    encoder->onPacket = [](const std::vector<std::uint8_t>& packet, std::int64_t) { check(!packet.empty()); };
  }

  for (int round = 0; round < 4 && !input.empty(); ++round) {
    audio::PcmPayload payload;
    // Up to 8191 frames, over 0.17 s at 48 kHz: longer than any period the
    // sound server hands over, and short enough to encode quickly.
    payload.frameCount = static_cast<std::uint32_t>(input.number(2) % 8192);
    payload.buffers.resize(input.byte() % 40);
    for (auto& block : payload.buffers) block = pelorin::fuzzing::bytesOf(input.piece());
    const auto pts = static_cast<std::int64_t>(input.number(8));
    if (format.isValid() && std::size_t{payload.frameCount} * format.bytesPerFrame *
                                    static_cast<std::size_t>(format.bufferCount()) > kMaximumBufferBytes) {
      continue;
    }

    std::optional<audio::PcmBuffer> buffer = AudioEncoder::pcmBuffer(payload, format);
    check(buffer.has_value() == format.isValid());
    if (!buffer) continue;
    const std::size_t blockBytes = std::size_t{payload.frameCount} * format.bytesPerFrame;
    check(buffer->format == format && buffer->frameLength == payload.frameCount);
    check(buffer->channels.size() == static_cast<std::size_t>(format.bufferCount()));
    for (std::size_t i = 0; i < buffer->channels.size(); ++i) {
      check(buffer->channels[i].size() == blockBytes);
      if (i < payload.buffers.size()) {
        const std::size_t copied = std::min(blockBytes, payload.buffers[i].size());
        check(copied == 0 || std::memcmp(buffer->channels[i].data(), payload.buffers[i].data(), copied) == 0);
      }
    }
    check(buffer->readableFrames() == payload.frameCount);
    if (encoder) encoder->encode(std::move(*buffer), pts);
  }
  return 0;
}
