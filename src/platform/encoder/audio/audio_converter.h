#pragma once
// Converts PCM of any format into compressed packets (AAC or Opus, 48 kHz
// stereo), pulling its input through a callback, the way a live encoder is
// fed one captured buffer at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio/pcm.h"

namespace pelorin::encoder {

// A compressed stream's description (the fields of an audio stream basic
// description that are not zero for a packetised codec).
struct CompressedAudioFormat {
  enum class Codec : std::uint32_t { aac = 0x61616320, opus = 0x6f707573 };  // 'aac ', 'opus'

  double sampleRate = 48000.0;
  Codec formatID = Codec::aac;
  std::uint32_t framesPerPacket = 1024;
  std::uint32_t channelsPerFrame = 2;

  bool operator==(const CompressedAudioFormat&) const = default;

  static CompressedAudioFormat aac() { return {48000.0, Codec::aac, 1024, 2}; }
  static CompressedAudioFormat opus() { return {48000.0, Codec::opus, 960, 2}; }
};

// Where one packet lies in a compressed buffer's bytes.
struct AudioPacketDescription {
  std::size_t offset = 0;
  std::size_t size = 0;
  bool operator==(const AudioPacketDescription&) const = default;
};

// Room for a number of packets, each at most `maximumPacketSize` bytes.
class CompressedAudioBuffer {
 public:
  CompressedAudioBuffer(std::size_t packetCapacity, std::size_t maximumPacketSize)
      : packetCapacity_(packetCapacity), maximumPacketSize_(maximumPacketSize) {
    bytes_.reserve(packetCapacity * maximumPacketSize);
  }

  std::size_t packetCapacity() const { return packetCapacity_; }
  std::size_t maximumPacketSize() const { return maximumPacketSize_; }
  bool full() const { return packets_.size() >= packetCapacity_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  const std::vector<AudioPacketDescription>& packets() const { return packets_; }

  // False when the buffer is full or the packet is larger than allowed.
  bool append(const std::uint8_t* data, std::size_t size) {
    if (full() || size > maximumPacketSize_) return false;
    packets_.push_back({bytes_.size(), size});
    bytes_.insert(bytes_.end(), data, data + size);
    return true;
  }

 private:
  std::size_t packetCapacity_;
  std::size_t maximumPacketSize_;
  std::vector<std::uint8_t> bytes_;
  std::vector<AudioPacketDescription> packets_;
};

enum class AudioConverterOutcome {
  haveData,     // the buffer is full; more may follow
  inputRanDry,  // the input had nothing more for now
  endOfStream,
  error,
};

class AudioConverter {
 public:
  // Hands the next input buffer, or nothing when there is no data now.
  using Input = std::function<std::optional<audio::PcmBuffer>()>;

  virtual ~AudioConverter() = default;

  // Bits per second of the output; false when the codec refuses it.
  virtual bool setBitRate(std::int64_t bitsPerSecond) = 0;
  // The encoder's leading (priming) frames at the output rate.
  virtual std::int64_t primingFrames() const = 0;
  virtual std::size_t maximumOutputPacketSize() const = 0;
  // Fills `output` with packets, asking `input` for PCM as it needs it.
  // Each input buffer is read up to its readable frames only.
  virtual AudioConverterOutcome convert(CompressedAudioBuffer& output, const Input& input) = 0;
};

// PCM that a converter may be asked to take: 8 kHz to 384 kHz, 1 to 32
// channels, a known sample type. Anything else is refused at creation.
bool isConvertible(const audio::AudioFormat& input);

class AudioConverterFactory {
 public:
  virtual ~AudioConverterFactory() = default;

  // Nothing when this PCM format cannot be converted to `output`.
  virtual std::unique_ptr<AudioConverter> make(const audio::AudioFormat& input,
                                               const CompressedAudioFormat& output) const = 0;

  // Whether standard 48 kHz stereo PCM converts to Opus. Asked of `make`
  // once per factory; any thread.
  bool opusAvailable() const;

 private:
  mutable std::once_flag opusProbed_;
  mutable bool opusAvailable_ = false;
};

}  // namespace pelorin::encoder
