#pragma once
// Uncompressed sound as it travels from capture to the audio encoder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pelorin::audio {

enum class SampleType { float32, int16, int32, other };

// How PCM samples are laid out. `bytesPerFrame` is the size of one frame in
// one buffer: all channels when interleaved, one sample otherwise.
struct AudioFormat {
  // Sizes that a buffer may describe at all; converters accept less.
  static constexpr int kMaxChannels = 32;
  static constexpr std::uint32_t kMaxBytesPerFrame = kMaxChannels * 8;

  double sampleRate = 0;
  int channelCount = 0;
  SampleType sampleType = SampleType::float32;
  bool interleaved = false;
  std::uint32_t bytesPerFrame = 0;

  bool operator==(const AudioFormat&) const = default;

  // A format of a known sample type, its frame size computed.
  static AudioFormat make(double sampleRate, int channelCount, SampleType type, bool interleaved);
  // The platform's standard PCM: float32, one buffer per channel.
  static AudioFormat standard(double sampleRate, int channelCount) {
    return make(sampleRate, channelCount, SampleType::float32, false);
  }

  static std::uint32_t bytesPerSample(SampleType type);
  // One buffer when interleaved, one per channel otherwise.
  int bufferCount() const { return interleaved ? 1 : channelCount; }
  // Describes a buffer: a finite positive rate, 1 to kMaxChannels channels
  // and a frame size that fits them (exactly, for a known sample type).
  bool isValid() const;
};

// A buffer of PCM frames: one byte block per buffer of the format. Made
// zero-filled at its capacity. Producers may shorten a channel block or set
// a frame length beyond the capacity; readers take `readableFrames()` only.
struct PcmBuffer {
  // 2^22 frames: over 87 s at 48 kHz, far above any capture period.
  static constexpr std::uint32_t kMaxFrameCapacity = 1u << 22;

  AudioFormat format;
  std::uint32_t frameCapacity = 0;
  std::uint32_t frameLength = 0;
  std::vector<std::vector<std::uint8_t>> channels;

  // Nothing for an invalid format or a capacity above kMaxFrameCapacity.
  static std::optional<PcmBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

  // The frames every channel block really holds, at most `frameLength`; 0
  // when the blocks do not match the format's buffer count.
  std::uint32_t readableFrames() const;
  // Zeroes every channel block, whole.
  void silence();
};

// The PCM a captured audio sample carries: one byte block per buffer, in the
// layout its format describes, and the number of frames it claims to hold.
// The capture platform fills it from the sound server; the blocks may hold
// fewer bytes than the claimed frames need.
struct PcmPayload {
  std::vector<std::vector<std::uint8_t>> buffers;
  std::uint32_t frameCount = 0;
};

}  // namespace pelorin::audio
