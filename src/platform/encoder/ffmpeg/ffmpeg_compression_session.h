#pragma once
// Compression sessions on libavcodec: libx264 for H.264 (Constrained
// Baseline) and libx265 for HEVC (Main). Software only: the hardware flag
// reads false. Every session has its own thread, where frames are encoded
// and outputs delivered, matched to their frames by presentation time.
//
// Rate control: with low latency, the average bit rate is also the VBV
// maximum over a buffer of one frame; without it, the buffer holds one
// second. No B-frames, no lookahead, no scene-cut key frames; a forced key
// frame is an IDR picture.
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/encoder/compression_session.h"

namespace pelorin::encoder::ffmpeg {

enum class X264Preset { ultrafast, superfast, veryfast };
const char* presetName(X264Preset preset);

// An encode time of one frame measured on this machine with our settings
// (the 4K probe's 1920×1080 median, for instance, with the preset that the
// core count alone chose for it).
struct MeasuredEncodeTime {
  X264Preset preset = X264Preset::ultrafast;
  std::int64_t pixels = 0;
  double milliseconds = 0;
};

struct PresetBasis {
  int cores = 1;  // cores the encoder may use
  std::optional<MeasuredEncodeTime> measured;
};

// Milliseconds one frame is expected to take with `preset`: scaled from the
// measured figure where there is one, else from the table of figures
// measured here on 2 cores, scaled by the threads the picture gets (one per
// 270 rows, at most one per core).
double estimatedMilliseconds(X264Preset preset, std::int64_t width, std::int64_t height, const PresetBasis& basis);
// The slowest preset whose estimate stays within 60 % of the frame interval;
// ultrafast when none does. A frame rate below 1 counts as 1.
X264Preset chooseX264Preset(std::int64_t width, std::int64_t height, double frameRate, const PresetBasis& basis);

// The cores this process may run on (its affinity), at least 1.
int availableCores();

struct FfmpegEncoderOptions {
  std::optional<int> cores;  // nothing: availableCores()
  std::optional<MeasuredEncodeTime> measured;
  std::optional<X264Preset> preset;  // a fixed preset instead of the rule (for measuring)
  base::Duration completeTimeLimit = std::chrono::seconds(1);
};

class FfmpegEncoderFactory final : public CompressionSessionFactory {
 public:
  explicit FfmpegEncoderFactory(FfmpegEncoderOptions options = {});
  // Sizes must be even, 16…16384 on each side. kEncoderNotFound when
  // libavcodec lacks the codec's encoder.
  CreatedSession create(const SessionRequest& request) override;

 private:
  FfmpegEncoderOptions options_;
};

}  // namespace pelorin::encoder::ffmpeg
