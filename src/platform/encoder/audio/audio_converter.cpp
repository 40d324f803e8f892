/*
 * Checks whether an input format can be converted and whether Opus can be encoded.
 */
#include "platform/encoder/audio/audio_converter.h"

namespace pelorin::encoder {

bool isConvertible(const audio::AudioFormat& input) {
  return input.isValid() && input.sampleRate >= 8000 && input.sampleRate <= 384000 &&
         input.sampleType != audio::SampleType::other;
}

bool AudioConverterFactory::opusAvailable() const {
  // The first call tries a 48000 Hz stereo converter; later ones reuse the answer.
  std::call_once(opusProbed_, [this] {
    opusAvailable_ = make(audio::AudioFormat::standard(48000, 2), CompressedAudioFormat::opus()) != nullptr;
  });
  return opusAvailable_;
}

}  // namespace pelorin::encoder
