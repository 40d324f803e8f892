/*
 * Turns a picture format into an OFFER and later judges the receiver's ANSWER against that same
 * format, keeping no state between calls. BuildOffer gives video index 0 and audio index 1, and
 * DecideAnswer looks for these indexes, so it must get the format and the SSRCs of the offer that
 * was sent. A refusal is only a text and a flag until VideoFormatFailure makes the final message
 * and kind from it. The rate and window functions stand beside this path and are plain integer
 * arithmetic in bits per second or milliseconds.
 */
#include "sender/native/negotiation.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json_text.h"
#include "sender/native/sender_switches.h"
#include "sender/native/streaming/stream_ids.h"

namespace pelo {

using streaming::cast::Answer;
using streaming::cast::AudioStream;
using streaming::cast::CastMode;
using streaming::cast::Offer;
using streaming::cast::Stream;
using streaming::cast::VideoStream;

namespace {

constexpr std::int64_t kDefaultBurst = 25'165'824;      // 24 × 2^20 bit/s
constexpr std::int64_t kHighRateThreshold = 12'582'912;  // 12 × 2^20 bit/s
constexpr std::int64_t kBurstCeiling = 1'073'741'824;
constexpr std::int64_t kMinimumBitRate = 300'000;

const char* VideoCodecLabel(const StreamFormat& format) {
  return format.video_codec == streaming::cast::VideoCodec::kHevc ? "HEVC" : "H.264";
}

}  // namespace

// A valid override wins over the format and counts in units of 2^20: 50 gives 52,428,800 bit/s.
// Text that is not a whole number from 24 to 200 is ignored, not clamped.
std::int64_t BurstBitRate(const std::optional<std::string>& burst_mbps, const StreamFormat& format) {
  if (auto mbps = WholeDecimalInRange(burst_mbps, 24, 200)) return *mbps * 1'048'576;
  // Only a picture above 1080p with a high enough rate leaves the default. Twice the threshold is
  // exactly kDefaultBurst, so the result does not jump where the doubling begins.
  if (format.pixels() <= k1080pPixelCount || format.max_bit_rate < kHighRateThreshold) {
    return kDefaultBurst;
  }
  // Widened to 64 bits before doubling, as 2 × 1,500,000,000 would overflow 32 bits; that case
  // then ends at the ceiling.
  return std::min<std::int64_t>(2 * std::int64_t{format.max_bit_rate}, kBurstCeiling);
}

// The lead cannot push a delay below 90 ms, nor raise one already under it. With 400 ms, a lead of
// 250 gives 150 and a lead of 350 gives 90; 60 ms stays 60.
std::int64_t LeadAdjusted(std::int64_t x_ms, std::int64_t lead_ms) {
  if (lead_ms <= 0) return x_ms;
  return std::max(std::min<std::int64_t>(x_ms, 90), x_ms - lead_ms);
}

// The second term decides for short delays, half the delay from 140 ms on, and the cap from 200
// ms. So 60 gives 40, 120 gives 70, 160 gives 80 and 400 gives 100.
std::int64_t InFlightWindow(std::int64_t x_ms) {
  return std::min<std::int64_t>(100, std::max(x_ms / 2, std::min<std::int64_t>(x_ms, 90) - 20));
}

// The extra delay is added before the lead is taken off, so the 90 ms floor applies to the sum. A
// target of 150 with 50 extra and a lead of 100 gives 100, and so a window of 70.
std::int64_t VideoInFlightWindow(std::int64_t target_delay_ms, std::int64_t extra_delay_ms,
                                 std::int64_t lead_ms) {
  return InFlightWindow(LeadAdjusted(target_delay_ms + extra_delay_ms, lead_ms));
}

std::int64_t AudioInFlightBudget(std::int64_t default_ms, const std::string& text) {
  return WholeDecimalInRange(text, 100, 2000).value_or(default_ms);
}

// RAND_bytes reports success only with 1, so any other result counts as failure. The size must fit
// an int.
bool OpenSslRandom(std::uint8_t* out, std::size_t size) {
  return RAND_bytes(out, static_cast<int>(size)) == 1;
}

// One failed draw gives up the whole offer, audio included, so no stream goes out with a key or
// mask that was not filled.
std::optional<Offer> BuildOffer(const StreamFormat& format, const SecureRandom& random) {
  using streaming::cast::GenerateSsrc;
  using streaming::cast::GetPayloadType;
  using streaming::cast::SsrcKind;
  std::vector<std::string> extensions;
  if (format.adaptive_playout) extensions.push_back("adaptive_playout_delay");

  // Sets the part common to both kinds of stream. On false the stream is left partly filled and
  // the caller must discard it.
  auto fill = [&](Stream& stream, int index, Stream::Type type, int channels, int payload_type,
                  std::uint32_t ssrc, int timebase) {
    stream.index = index;
    stream.type = type;
    stream.channels = channels;
    stream.rtpPayloadType = payload_type;
    stream.ssrc = ssrc;
    stream.targetDelay = std::chrono::milliseconds(format.playout_delay_ms);
    stream.receiverRtcpEventLog = true;
    stream.rtpTimebase = timebase;
    stream.rtpExtensions = extensions;
    // One separate draw for each key and each mask.
    return random(stream.aesKey.data(), stream.aesKey.size()) &&
           random(stream.aesIvMask.data(), stream.aesIvMask.size());
  };

  Offer offer;
  offer.castMode = CastMode::kMirroring;
  VideoStream video;
  video.codec = format.video_codec;
  video.maxFrameRate = {format.frame_rate, 1};
  video.maxBitRate = format.max_bit_rate;
  video.resolutions = {{format.width, format.height}};
  if (!fill(video.stream, 0, Stream::Type::kVideoSource, 1, GetPayloadType(format.video_codec),
            GenerateSsrc(SsrcKind::kVideo), 90000)) {
    return std::nullopt;
  }
  offer.videoStreams.push_back(std::move(video));
  if (format.audio) {
    AudioStream audio;
    audio.codec = format.audio_codec;
    audio.bitRate = 128000;
    if (!fill(audio.stream, 1, Stream::Type::kAudioSource, 2, GetPayloadType(format.audio_codec),
              GenerateSsrc(SsrcKind::kAudio), 48000)) {
      return std::nullopt;
    }
    offer.audioStreams.push_back(std::move(audio));
  }
  return offer;
}

FailureReport VideoFormatFailure(const VideoFormatRefusal& refusal, const StreamFormat& format) {
  FailureReport report;
  report.message = refusal.text + " (" + std::to_string(format.width) + " × " +
                   std::to_string(format.height) + " à " + std::to_string(format.frame_rate) +
                   " i/s).";
  // One side over the limit is enough: 1280 × 800 gets the suggestion, 1280 × 720 does not.
  if (format.width > 1280 || format.height > 720) report.message += " Essayez le réglage 720p.";
  // The condition groups as (above 1080p or flag), so a format above 1080p gives 6 even when the
  // refusal's flag is false. At exactly 1920 × 1080 the flag alone decides.
  report.kind = format.above_1080p() || refusal.smaller_format_may_work ? 6 : 3;
  return report;
}

VideoFormatRefusal NotAnAnswerRefusal(const StreamFormat& format) {
  return {std::string("La TV a refusé la diffusion ") + VideoCodecLabel(format), false};
}

// Starts from the requested rates and returns at a refusal, which can leave the other fields
// partly decided. Callers must look at refusal before using them.
AnswerDecision DecideAnswer(const Answer& answer, const StreamFormat& format,
                            std::uint32_t video_ssrc, std::uint32_t audio_ssrc) {
  AnswerDecision decision;
  decision.frame_rate = format.frame_rate;
  decision.bit_rate = format.max_bit_rate;
  for (int index : answer.receiverRtcpEventLog) {
    if (index == 0) decision.event_log_mask |= 1u;
    if (index == 1) decision.event_log_mask |= 2u;
  }

  // Stream selection.
  std::optional<std::uint32_t> video;
  std::optional<std::uint32_t> audio;
  // The two lists are read in parallel, entry by entry. When their lengths differ the pairs mean
  // nothing, so no stream is chosen and the video check below refuses. If an index occurs twice,
  // its last entry counts.
  if (!answer.sendIndexes.empty() && answer.sendIndexes.size() == answer.ssrcs.size()) {
    for (std::size_t i = 0; i < answer.sendIndexes.size(); ++i) {
      if (answer.sendIndexes[i] == 0) video = answer.ssrcs[i];
      if (answer.sendIndexes[i] == 1 && format.audio) audio = answer.ssrcs[i];
    }
  }
  if (!video || *video == video_ssrc) {
    decision.refusal = {std::string("La TV n'a pas sélectionné le flux ") + VideoCodecLabel(format),
                        false};
    return decision;
  }
  decision.video_receiver_ssrc = *video;
  // Feedback is routed by the receiver's SSRC: an audio stream sharing the
  // video's would take the video's feedback, so it is left out.
  if (audio && *audio != audio_ssrc && *audio != *video) decision.audio_receiver_ssrc = *audio;

  // Format checks.
  const double pixels = static_cast<double>(format.pixels());
  const std::int64_t f = format.frame_rate;
  const std::int64_t r = format.max_bit_rate;
  if (answer.constraints) {
    const auto& video_limits = answer.constraints->video;
    const double u = video_limits.maxDimensions.frameRate.value();
    // A rate that is NaN, zero or negative is taken as no stated limit, and the frame rate
    // comparisons are then skipped.
    const bool u_usable = !std::isnan(u) && u > 0;
    const std::optional<double>& p = video_limits.maxPixelsPerSecond;
    std::int64_t f_prime = f;
    // Only a rate above 30 is lowered, and only to 30: 60 against a limit of 50 becomes 30.
    // Against a limit of 24 it also becomes 30 and is refused below.
    if (f > 30) {
      if (u_usable && u < static_cast<double>(f)) {
        f_prime = 30;
      } else if (p && pixels * static_cast<double>(f) > *p) {
        // Dropping to 30 has to help. 1920 × 1080 at 60 is 124,416,000 pixels per second; a limit
        // of 100,000,000 allows 30, which needs 62,208,000. With 50,000,000 neither fits, so 60
        // stays and the check below refuses.
        const bool keep = (u_usable && u < 30) || pixels * 30 > *p;
        f_prime = keep ? f : 30;
      }
    }
    const std::string too_much = "Le format vidéo dépasse les capacités annoncées par cette TV";
    if (u_usable && u < static_cast<double>(f_prime)) {
      decision.refusal = {too_much, false};
      return decision;
    }
    // Unlike the frame rate refusal above, this one sets the flag, since fewer pixels can cure it.
    if (video_limits.maxDimensions.width < format.width ||
        video_limits.maxDimensions.height < format.height ||
        (p && pixels * static_cast<double>(f_prime) > *p)) {
      decision.refusal = {too_much, true};
      return decision;
    }
    const std::int64_t m = video_limits.maxBitRate;
    // Zero or less means no limit, and a limit above the request never raises the rate.
    if (m > 0 && m < r) {
      // Above 1080p a cut to less than half is refused: for a request of 20,000,000, a limit of
      // 10,000,000 is taken and 9,999,999 is not.
      if (format.above_1080p() && m < r / 2) {
        decision.refusal = {"Le débit accepté par cette TV est trop bas pour ce format", false};
        return decision;
      }
      if (m < kMinimumBitRate) {
        decision.refusal = {"Le débit accepté par cette TV est trop bas pour une image", false};
        return decision;
      }
      // The cast cannot lose anything: m is positive and below r, which came from a 32-bit value.
      decision.bit_rate = static_cast<std::int32_t>(m);
    }
    decision.frame_rate = static_cast<std::int32_t>(f_prime);
  }
  // Stands outside the constraints block, so it also applies to an ANSWER without constraints.
  // Formats up to 1080p are not held against the display size.
  if (format.above_1080p() && answer.display && answer.display->dimensions &&
      (answer.display->dimensions->width < format.width ||
       answer.display->dimensions->height < format.height)) {
    decision.refusal = {"L'écran de cette TV est plus petit que le format vidéo", false};
  }
  return decision;
}

// failIfExtra rejects text after the value, such as "{} x". An array like "[1]" parses but fails
// the object test.
bool ParsesAsJsonObject(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  Json::Value value;
  return pelorin::base::parseJson(builder, text, value) && value.isObject();
}

}  // namespace pelo
