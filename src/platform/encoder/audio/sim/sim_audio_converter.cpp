/*
 * Imitates an encoder by arithmetic: it scales the count of input frames to the output rate and
 * emits one patterned packet for each whole packet's worth, encoding no sound. The factory and its
 * converters share one script and one record, so a script changed later also affects converters
 * already made, and the counters run across all of them. Nothing here locks that shared state.
 */
#include "platform/encoder/audio/sim/sim_audio_converter.h"

#include <cmath>

namespace pelorin::encoder {
namespace {

class SimAudioConverter : public AudioConverter {
 public:
  SimAudioConverter(std::shared_ptr<SimAudioScript> script, std::shared_ptr<SimAudioRecord> record,
                    const audio::AudioFormat& input, const CompressedAudioFormat& output)
      : script_(std::move(script)), record_(std::move(record)), input_(input), output_(output) {}

  bool setBitRate(std::int64_t bitsPerSecond) override {
    record_->bitRates.push_back(bitsPerSecond);
    return true;
  }
  std::int64_t primingFrames() const override { return script_->primingFrames; }
  std::size_t maximumOutputPacketSize() const override { return script_->maximumOutputPacketSize; }

  AudioConverterOutcome convert(CompressedAudioBuffer& output, const Input& input) override {
    // Counted before the failure check, so a failing call uses up its number too. It returns
    // before any input is pulled.
    const int call = record_->conversions++;
    if (script_->failingConversions.count(call)) return AudioConverterOutcome::error;
    while (!output.full()) {
      // Frames at the output rate that the input so far covers.
      const auto outputFrames =
          static_cast<std::int64_t>(std::floor(static_cast<double>(framesIn_) * output_.sampleRate / input_.sampleRate));
      // With 44.1 kHz input and 1024-frame packets, 940 frames in cover 1023 output frames, which
      // is not enough; 941 cover 1024 and release the first packet. Working from the totals keeps
      // rounding errors from adding up.
      if ((packets_ + 1) * std::int64_t{output_.framesPerPacket} <= outputFrames) {
        const std::vector<std::uint8_t> packet(nextSize(), static_cast<std::uint8_t>(packets_ & 0xff));
        if (!output.append(packet.data(), packet.size())) return AudioConverterOutcome::error;
        ++packets_;
        continue;
      }
      std::optional<audio::PcmBuffer> buffer = input();
      if (!buffer) return AudioConverterOutcome::inputRanDry;
      take(*buffer);
    }
    return AudioConverterOutcome::haveData;
  }

 private:
  std::size_t nextSize() const {
    const auto& sizes = script_->packetSizes;
    // With sizes 10, 0 and 20, packet 4 takes entry 4 % 3 = 1 and is empty.
    return sizes.empty() ? 64 : sizes[static_cast<std::size_t>(packets_) % sizes.size()];
  }

  void take(const audio::PcmBuffer& buffer) {
    const std::uint32_t frames = buffer.readableFrames();
    const std::size_t bytes = std::size_t{frames} * buffer.format.bytesPerFrame;
    for (const auto& channel : buffer.channels) {
      for (std::size_t i = 0; i < bytes; ++i) record_->nonZeroBytesIn += channel[i] != 0;
    }
    framesIn_ += frames;
    record_->framesIn += frames;
  }

  std::shared_ptr<SimAudioScript> script_;
  std::shared_ptr<SimAudioRecord> record_;
  audio::AudioFormat input_;
  CompressedAudioFormat output_;
  std::int64_t framesIn_ = 0;
  std::int64_t packets_ = 0;
};

}  // namespace

SimAudioConverterFactory::SimAudioConverterFactory(SimAudioScript script)
    : script_(std::make_shared<SimAudioScript>(std::move(script))), record_(std::make_shared<SimAudioRecord>()) {}

std::unique_ptr<AudioConverter> SimAudioConverterFactory::make(const audio::AudioFormat& input,
                                                               const CompressedAudioFormat& output) const {
  // A packet length of 0 is refused because convert would then find a packet due on every round
  // and never ask for input. A refusal leaves no trace in the record.
  if (!isConvertible(input) || output.framesPerPacket == 0 || (script_->refuse && script_->refuse(input, output))) return nullptr;
  ++record_->made;
  record_->inputs.push_back(input);
  record_->outputs.push_back(output);
  return std::make_unique<SimAudioConverter>(script_, record_, input, output);
}

}  // namespace pelorin::encoder
