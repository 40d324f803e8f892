/*
 * Feeds PCM through a converter and stamps each compressed packet from a running sample count, not
 * from the arrival time of the buffer that completed it. encode() builds a converter when there is
 * none or the input format has changed, checks the time anchor, queues the buffer and then
 * converts until nothing more comes out. deliver() turns the encoded count into a time relative to
 * that anchor. The anchor, both counters and the queue describe one converter's stream, so
 * rebuild() resets them together.
 */
#include "capture/audio_encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelorin {
namespace {

// Times come from outside (the sound server's clock): sums saturate
// instead of overflowing.
std::int64_t saturated(__int128 value) {
  constexpr auto low = std::numeric_limits<std::int64_t>::min();
  constexpr auto high = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp<__int128>(value, low, high));
}

}  // namespace

bool AudioEncoder::opusAvailable(const encoder::AudioConverterFactory& converters) {
  return converters.opusAvailable();
}

encoder::CompressedAudioFormat AudioEncoder::format(AudioCodec codec) {
  return codec == AudioCodec::opus ? encoder::CompressedAudioFormat::opus() : encoder::CompressedAudioFormat::aac();
}

std::optional<audio::PcmBuffer> AudioEncoder::pcmBuffer(const audio::PcmPayload& sample,
                                                        const std::optional<audio::AudioFormat>& description) {
  if (!description) return std::nullopt;
  std::optional<audio::PcmBuffer> buffer = audio::PcmBuffer::make(*description, sample.frameCount);
  if (!buffer) return std::nullopt;
  buffer->frameLength = sample.frameCount;
  const std::size_t pairs = std::min(sample.buffers.size(), buffer->channels.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto& from = sample.buffers[i];
    auto& to = buffer->channels[i];
    if (from.empty() || to.empty()) continue;
    std::copy_n(from.begin(), std::min(from.size(), to.size()), to.begin());
  }
  return buffer;
}

AudioEncoder::AudioEncoder(std::shared_ptr<const encoder::AudioConverterFactory> converters)
    : converters_(std::move(converters)) {}

// Setting the same codec again must not disturb a running stream. After a real change the anchor,
// counters and queue keep their old values until encode() calls rebuild().
void AudioEncoder::setCodec(AudioCodec codec) {
  if (codec == codec_) return;
  codec_ = codec;
  converter_.reset();
}

// A failure leaves the converter and input format unmatched, so encode() drops that buffer and
// tries again with the next one.
bool AudioEncoder::rebuild(const audio::AudioFormat& format) {
  output_ = AudioEncoder::format(codec_);
  samplesPerPacket_ = output_.framesPerPacket;
  std::unique_ptr<encoder::AudioConverter> converter = converters_->make(format, output_);
  if (!converter) return false;
  converter->setBitRate(kBitRate);
  primingSamples_ = converter->primingFrames();
  converter_ = std::move(converter);
  inputFormat_ = format;
  anchorPTS_.reset();
  encodedSamples_ = 0;
  submittedSamples_ = 0;
  pending_.clear();
  return true;
}

void AudioEncoder::anchor(std::int64_t pts, double sampleRate) {
  if (!anchorPTS_) {
    anchorPTS_ = pts;
    return;
  }
  // The rate is that of a built converter, so never zero.
  const double exact = std::trunc(static_cast<double>(submittedSamples_) * 1'000'000.0 / sampleRate);
  // The double is capped below the 64-bit maximum before the cast, which would be undefined for a
  // value out of range.
  const std::int64_t offset = saturated(static_cast<__int128>(std::min(exact, 9.0e18)));
  const __int128 expected = static_cast<__int128>(*anchorPTS_) + offset;
  const __int128 drift = expected - pts;
  // Small jitter is ignored; a larger jump shifts the whole timeline. With 48,000 frames submitted
  // at 48 kHz and an anchor of 5,000,000, 6,000,000 is expected: a pts of 6,050,000 changes
  // nothing, while 6,200,000 moves the anchor to 5,200,000.
  if (drift > kAnchorTolerance || drift < -kAnchorTolerance) anchorPTS_ = saturated(static_cast<__int128>(pts) - offset);
}

void AudioEncoder::encode(audio::PcmBuffer buffer, std::int64_t pts) {
  if (!converter_ || !inputFormat_ || !(*inputFormat_ == buffer.format)) {
    if (!rebuild(buffer.format)) return;
  }
  // Must run before submittedSamples_ grows, since the expected time is that of this buffer's
  // first frame.
  anchor(pts, buffer.format.sampleRate);
  if (muted_) buffer.silence();
  submittedSamples_ += buffer.readableFrames();
  pending_.push_back(std::move(buffer));

  // Held here so that a codec change from inside onPacket cannot free it.
  const std::shared_ptr<encoder::AudioConverter> converter = converter_;
  if (!converter) return;
  const std::size_t room = std::max(converter->maximumOutputPacketSize(), kMinimumPacketRoom);
  for (;;) {
    encoder::CompressedAudioBuffer compressed(kPacketsPerConversion, room);
    const encoder::AudioConverterOutcome outcome = converter->convert(compressed, [this]() {
      std::optional<audio::PcmBuffer> next;
      if (pending_.empty()) return next;
      next = std::move(pending_.front());
      pending_.pop_front();
      return next;
    });
    // Delivered before the outcome is tested, so packets that come with a final outcome still go
    // out. Stopping on an empty result keeps the loop from spinning.
    deliver(compressed);
    if (outcome != encoder::AudioConverterOutcome::haveData || compressed.packets().empty()) break;
  }
}

void AudioEncoder::deliver(const encoder::CompressedAudioBuffer& buffer) {
  const std::vector<std::uint8_t>& bytes = buffer.bytes();
  for (const encoder::AudioPacketDescription& packet : buffer.packets()) {
    // Priming samples precede the real audio, so early packets may fall before the anchor. With
    // 1024 priming samples and 1024 per packet, the first is stamped 21,333 µs before it and the
    // second exactly on it.
    const __int128 elapsed = static_cast<__int128>(encodedSamples_ - primingSamples_) * 1'000'000 / kOutputRate;
    const std::int64_t pts = saturated(static_cast<__int128>(anchorPTS_.value_or(0)) + elapsed);
    // Counted before the checks below, so a skipped packet still takes up its time and later ones
    // do not slide earlier.
    encodedSamples_ += samplesPerPacket_;
    // The size is compared with the bytes left after the offset, because offset + size could wrap
    // around.
    if (!onPacket || packet.size == 0 || packet.offset > bytes.size() || packet.size > bytes.size() - packet.offset)
      continue;
    onPacket(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(packet.offset),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(packet.offset + packet.size)),
             pts);
  }
}

}  // namespace pelorin
