#pragma once
// Audio conversion with FFmpeg: libswresample brings any PCM to 48 kHz
// stereo float (mono to both channels at full level), then libavcodec's
// "aac" (LC) or "libopus" encodes it. Packets are raw access units (no ADTS
// header); the priming is the encoder's initial padding.
#include <memory>

#include "platform/encoder/audio/audio_converter.h"

namespace pelorin::encoder {

class FfmpegAudioConverterFactory : public AudioConverterFactory {
 public:
  std::unique_ptr<AudioConverter> make(const audio::AudioFormat& input,
                                       const CompressedAudioFormat& output) const override;
};

// One factory for the process, so that its Opus answer is computed once.
std::shared_ptr<const FfmpegAudioConverterFactory> ffmpegAudioConverters();

}  // namespace pelorin::encoder
