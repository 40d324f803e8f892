#pragma once
// Real encoders for tests that check what they produce, not how fast: under
// the sanitizers on a busy machine one 4K frame may take over the default
// second, after which the capture's watchdog would call the encoder stalled.
#include <chrono>
#include <memory>

#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"

namespace pelorin::testing {

inline std::shared_ptr<encoder::ffmpeg::FfmpegEncoderFactory> patientEncoders() {
  encoder::ffmpeg::FfmpegEncoderOptions options;
  options.completeTimeLimit = std::chrono::seconds(30);
  return std::make_shared<encoder::ffmpeg::FfmpegEncoderFactory>(options);
}

}  // namespace pelorin::testing
