#pragma once
// Identifiers a sender gives its streams in the OFFER: RTP payload types and
// SSRCs.
#include <cstdint>

#include "sender/native/streaming/offer_messages.h"

namespace pelo::streaming::cast {

// Deployed receivers expect the two fixed values 96 (video) and 127 (audio)
// whatever the codec, so every codec of a kind gets the same one.
int GetPayloadType(VideoCodec codec);
int GetPayloadType(AudioCodec codec);

// Video and audio SSRCs come from disjoint ranges so a sender's two streams
// never collide: video 50001...100000, audio 1...50000.
inline constexpr std::uint32_t kVideoSsrcMin = 50001;
inline constexpr std::uint32_t kVideoSsrcMax = 100000;
inline constexpr std::uint32_t kAudioSsrcMin = 1;
inline constexpr std::uint32_t kAudioSsrcMax = 50000;

enum class SsrcKind { kAudio, kVideo };
std::uint32_t GenerateSsrc(SsrcKind kind);

}  // namespace pelo::streaming::cast
