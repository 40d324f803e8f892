#pragma once
// A scripted audio converter for tests: fixed priming, packet sizes from a
// script (empty packets included), refusals at creation and errors at chosen
// conversions. It counts the PCM it is given and reads every readable byte.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "platform/encoder/audio/audio_converter.h"

namespace pelorin::encoder {

struct SimAudioScript {
  std::int64_t primingFrames = 2112;
  // Packet n of a converter is packetSizes[n % size] bytes long, each byte
  // n & 0xff; 64 bytes when the list is empty.
  std::vector<std::size_t> packetSizes;
  std::size_t maximumOutputPacketSize = 0;
  // Creation fails when this answers true (and always for an unusable input).
  std::function<bool(const audio::AudioFormat&, const CompressedAudioFormat&)> refuse;
  // Conversion calls (counted from 0 across all converters) that report an error.
  std::set<int> failingConversions;
};

// What the converters of one factory were asked and given.
struct SimAudioRecord {
  int made = 0;
  std::vector<audio::AudioFormat> inputs;        // of each converter made
  std::vector<CompressedAudioFormat> outputs;    // of each converter made
  std::vector<std::int64_t> bitRates;            // every bit rate set
  int conversions = 0;
  std::int64_t framesIn = 0;                     // readable frames handed in
  std::int64_t nonZeroBytesIn = 0;
};

class SimAudioConverterFactory : public AudioConverterFactory {
 public:
  explicit SimAudioConverterFactory(SimAudioScript script = {});
  std::unique_ptr<AudioConverter> make(const audio::AudioFormat& input,
                                       const CompressedAudioFormat& output) const override;

  SimAudioScript& script() { return *script_; }
  const SimAudioRecord& record() const { return *record_; }

 private:
  std::shared_ptr<SimAudioScript> script_;
  std::shared_ptr<SimAudioRecord> record_;
};

}  // namespace pelorin::encoder
