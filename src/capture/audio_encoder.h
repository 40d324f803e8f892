#pragma once
// Turns captured PCM into AAC or Opus packets with presentation times in
// microseconds. One per capture; every call but `opusAvailable` is made on
// the capture's audio queue "app.pelorin.capture.audio", and `onPacket` is
// called there. No lock: the queue keeps the calls apart.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/audio_codec.h"
#include "platform/audio/pcm.h"
#include "platform/encoder/audio/audio_converter.h"

namespace pelorin {

class AudioEncoder {
 public:
  static constexpr std::int64_t kBitRate = 128'000;
  static constexpr std::int64_t kOutputRate = 48'000;
  // Packets asked of the converter per call, and the least room for each.
  static constexpr std::size_t kPacketsPerConversion = 8;
  static constexpr std::size_t kMinimumPacketRoom = 1536;
  // A buffer further than this from its expected time moves the anchor.
  static constexpr std::int64_t kAnchorTolerance = 100'000;

  // Whether Opus can be offered at all: standard 48 kHz stereo PCM converts
  // to Opus with these converters. Computed once; any thread.
  static bool opusAvailable(const encoder::AudioConverterFactory& converters);
  // The compressed output format of a codec.
  static encoder::CompressedAudioFormat format(AudioCodec codec);
  // The PCM of a captured audio sample, copied into a new buffer of the
  // sample's format; nothing when the format is missing or unusable.
  static std::optional<audio::PcmBuffer> pcmBuffer(const audio::PcmPayload& sample,
                                                   const std::optional<audio::AudioFormat>& description);

  explicit AudioEncoder(std::shared_ptr<const encoder::AudioConverterFactory> converters);
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  // One encoded packet and its presentation time in microseconds.
  std::function<void(const std::vector<std::uint8_t>& packet, std::int64_t pts)> onPacket;

  // Submits a buffer whose first frame is presented at `pts` (microseconds)
  // and emits every packet the converter can complete.
  void encode(audio::PcmBuffer buffer, std::int64_t pts);

  bool muted() const { return muted_; }
  // While muted, every buffer is zeroed before encoding: silence still flows.
  void setMuted(bool muted) { muted_ = muted; }
  AudioCodec codec() const { return codec_; }
  // Another codec drops the converter; the next buffer builds a new one.
  void setCodec(AudioCodec codec);

  const encoder::CompressedAudioFormat& output() const { return output_; }
  std::int64_t samplesPerPacket() const { return samplesPerPacket_; }
  bool hasConverter() const { return converter_ != nullptr; }
  const std::optional<audio::AudioFormat>& inputFormat() const { return inputFormat_; }
  std::size_t pendingCount() const { return pending_.size(); }
  std::optional<std::int64_t> anchorPTS() const { return anchorPTS_; }
  std::int64_t encodedSamples() const { return encodedSamples_; }
  std::int64_t submittedSamples() const { return submittedSamples_; }
  std::int64_t primingSamples() const { return primingSamples_; }

 private:
  bool rebuild(const audio::AudioFormat& format);
  void anchor(std::int64_t pts, double sampleRate);
  void deliver(const encoder::CompressedAudioBuffer& buffer);

  std::shared_ptr<const encoder::AudioConverterFactory> converters_;
  bool muted_ = false;
  AudioCodec codec_ = AudioCodec::aac;
  encoder::CompressedAudioFormat output_ = format(AudioCodec::aac);
  std::int64_t samplesPerPacket_ = 1024;
  std::shared_ptr<encoder::AudioConverter> converter_;
  std::optional<audio::AudioFormat> inputFormat_;
  std::deque<audio::PcmBuffer> pending_;
  std::optional<std::int64_t> anchorPTS_;
  std::int64_t encodedSamples_ = 0;
  std::int64_t submittedSamples_ = 0;
  std::int64_t primingSamples_ = 0;
};

}  // namespace pelorin
