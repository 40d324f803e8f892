#pragma once
// The decisions of stream negotiation that depend only on values: the burst
// rate, the in-flight windows, the OFFER's stream descriptions and the checks
// of the receiver's ANSWER against the picture format the application asked
// for. The session (NativeSender) applies them on its sender thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sender/native/streaming/answer_messages.h"
#include "sender/native/streaming/offer_messages.h"

namespace pelo {

inline constexpr std::int64_t k1080pPixelCount = 1920 * 1080;

// The session values negotiation works from.
struct StreamFormat {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t frame_rate = 0;
  std::int32_t max_bit_rate = 0;       // bits per second
  std::int32_t playout_delay_ms = 0;   // offered target delay
  bool audio = false;
  streaming::cast::VideoCodec video_codec = streaming::cast::VideoCodec::kH264;
  streaming::cast::AudioCodec audio_codec = streaming::cast::AudioCodec::kAac;
  bool adaptive_playout = false;       // announce "adaptive_playout_delay"

  std::int64_t pixels() const { return std::int64_t{width} * height; }
  bool above_1080p() const { return pixels() > k1080pPixelCount; }
};

// Pacing rate of the packet router, bits per second. `burst_mbps` is
// ORVANTA_BURST_MBPS.
std::int64_t BurstBitRate(const std::optional<std::string>& burst_mbps, const StreamFormat& format);

// max(min(x, 90), x − lead) when the reference lead is above 0, else x.
std::int64_t LeadAdjusted(std::int64_t x_ms, std::int64_t lead_ms);
// W(x) = min(100, max(x ÷ 2, min(x, 90) − 20)), milliseconds.
std::int64_t InFlightWindow(std::int64_t x_ms);
// The video frame sender's in-flight limit fixed at the ANSWER.
std::int64_t VideoInFlightWindow(std::int64_t target_delay_ms, std::int64_t extra_delay_ms,
                                 std::int64_t lead_ms);
// The audio frame sender's in-flight budget: `text` (ORVANTA_AUDIO_IN_FLIGHT_MS)
// when it is a whole decimal within 100...2000, else `default_ms`.
std::int64_t AudioInFlightBudget(std::int64_t default_ms, const std::string& text);

// Fills `size` bytes from a cryptographically secure source; false on failure.
using SecureRandom = std::function<bool(std::uint8_t* out, std::size_t size)>;
bool OpenSslRandom(std::uint8_t* out, std::size_t size);

// The OFFER's streams: video index 0 and, with audio, audio index 1, with
// fresh keys and masks. Empty when the random source failed.
std::optional<streaming::cast::Offer> BuildOffer(const StreamFormat& format,
                                                 const SecureRandom& random = OpenSslRandom);

// A refusal of the picture format, before the format suffix is added.
struct VideoFormatRefusal {
  std::string text;
  bool smaller_format_may_work = false;
  bool operator==(const VideoFormatRefusal&) const = default;
};

// The report FailVideoFormat makes: the text with " (W × H à F i/s).", the
// 720p suggestion above 1280 × 720, and its kind (3 or 6).
struct FailureReport {
  std::int32_t kind = 0;
  std::string message;
  bool operator==(const FailureReport&) const = default;
};
FailureReport VideoFormatFailure(const VideoFormatRefusal& refusal, const StreamFormat& format);

// "La TV a refusé la diffusion H.264/HEVC": the reply was no valid ANSWER.
VideoFormatRefusal NotAnAnswerRefusal(const StreamFormat& format);

// What an ANSWER leads to.
struct AnswerDecision {
  std::optional<VideoFormatRefusal> refusal;  // set: the session fails
  std::int32_t frame_rate = 0;                // F′
  std::int32_t bit_rate = 0;                  // R′
  std::uint32_t video_receiver_ssrc = 0;
  std::optional<std::uint32_t> audio_receiver_ssrc;  // only with audio and a distinct SSRC
  std::uint32_t event_log_mask = 0;           // bit 0 video, bit 1 audio
};

// Whether a relayed receiver message is one JSON object and nothing else.
bool ParsesAsJsonObject(const std::string& text);

// Stream selection and format checks of an accepted ANSWER, in order; the
// first failing check gives the refusal.
AnswerDecision DecideAnswer(const streaming::cast::Answer& answer, const StreamFormat& format,
                            std::uint32_t video_ssrc, std::uint32_t audio_ssrc);

}  // namespace pelo
