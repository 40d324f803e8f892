/*
 * Computes frame sizes, checks formats and allocates zeroed PCM blocks. A buffer is made only from
 * a format that passes isValid(), and readableFrames() checks again because the public fields may
 * change later.
 */
#include "platform/audio/pcm.h"

#include <algorithm>
#include <cmath>

namespace pelorin::audio {

std::uint32_t AudioFormat::bytesPerSample(SampleType type) {
  switch (type) {
    case SampleType::int16:
      return 2;
    case SampleType::float32:
    case SampleType::int32:
      return 4;
    case SampleType::other:
      break;
  }
  return 0;
}

AudioFormat AudioFormat::make(double sampleRate, int channelCount, SampleType type, bool interleaved) {
  AudioFormat format{sampleRate, channelCount, type, interleaved, 0};
  // A channel count out of range leaves the frame size 0, which isValid() rejects. Stereo int16
  // gives 4 interleaved, 2 otherwise.
  if (channelCount > 0 && channelCount <= kMaxChannels) {
    format.bytesPerFrame = bytesPerSample(type) * static_cast<std::uint32_t>(interleaved ? channelCount : 1);
  }
  return format;
}

bool AudioFormat::isValid() const {
  if (!std::isfinite(sampleRate) || sampleRate <= 0) return false;
  if (channelCount < 1 || channelCount > kMaxChannels) return false;
  if (bytesPerFrame == 0 || bytesPerFrame > kMaxBytesPerFrame) return false;
  // No sample size is known to compare with, so the range check above suffices.
  if (sampleType == SampleType::other) return true;
  return bytesPerFrame == bytesPerSample(sampleType) * static_cast<std::uint32_t>(interleaved ? channelCount : 1);
}

std::optional<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
  if (!format.isValid() || frameCapacity > kMaxFrameCapacity) return std::nullopt;
  PcmBuffer buffer;
  buffer.format = format;
  buffer.frameCapacity = frameCapacity;
  const std::size_t bytes = std::size_t{frameCapacity} * format.bytesPerFrame;
  buffer.channels.assign(static_cast<std::size_t>(format.bufferCount()), std::vector<std::uint8_t>(bytes, 0));
  // frameLength is still 0, so nothing is readable until a producer sets it.
  return buffer;
}

std::uint32_t PcmBuffer::readableFrames() const {
  if (!format.isValid() || channels.size() != static_cast<std::size_t>(format.bufferCount())) return 0;
  std::size_t frames = frameLength;
  // The shortest block decides and partial frames are dropped: 10 bytes at 4 per frame count as 2.
  for (const auto& channel : channels) frames = std::min(frames, channel.size() / format.bytesPerFrame);
  return static_cast<std::uint32_t>(frames);
}

void PcmBuffer::silence() {
  for (auto& channel : channels) std::fill(channel.begin(), channel.end(), std::uint8_t{0});
}

}  // namespace pelorin::audio
