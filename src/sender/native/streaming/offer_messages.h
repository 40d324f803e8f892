#pragma once
// The OFFER that the sender posts on "urn:x-cast:com.google.cast.webrtc":
// stream descriptions and their JSON form.
#include <json/value.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pelo::streaming::cast {

// "N/D" as receivers write frame rates; D may be 0 (then the rate is not a number).
struct SimpleFraction {
  std::int64_t numerator = 0;
  std::int64_t denominator = 1;

  double value() const;  // NaN when the denominator is 0
  std::string ToString() const;
  bool operator==(const SimpleFraction&) const = default;
};

struct Resolution {
  int width = 0;
  int height = 0;
  bool operator==(const Resolution&) const = default;
};

enum class CastMode { kMirroring, kRemoting };
enum class AudioCodec { kAac, kOpus };
enum class VideoCodec { kH264, kHevc };

using AesBlock = std::array<std::uint8_t, 16>;

// Members common to audio and video streams.
struct Stream {
  enum class Type { kAudioSource, kVideoSource };

  int index = 0;
  Type type = Type::kVideoSource;
  int channels = 1;
  int rtpPayloadType = 0;
  std::uint32_t ssrc = 0;
  std::chrono::milliseconds targetDelay{0};
  AesBlock aesKey{};
  AesBlock aesIvMask{};
  bool receiverRtcpEventLog = false;
  int rtpTimebase = 0;
  std::string codecParameter;              // omitted from the JSON when empty
  std::vector<std::string> rtpExtensions;  // omitted when empty
};

struct AudioStream {
  Stream stream;
  AudioCodec codec = AudioCodec::kOpus;
  int bitRate = 0;
};

struct VideoStream {
  Stream stream;
  VideoCodec codec = VideoCodec::kH264;
  SimpleFraction maxFrameRate;
  int maxBitRate = 0;
  std::vector<Resolution> resolutions;
};

struct Offer {
  CastMode castMode = CastMode::kMirroring;
  std::vector<AudioStream> audioStreams;
  std::vector<VideoStream> videoStreams;

  Json::Value ToJson() const;
};

// The whole OFFER message: {"type": "OFFER", "seqNum": n, "offer": {...}}.
Json::Value OfferMessageJson(int sequenceNumber, const Offer& offer);

const char* CodecName(AudioCodec codec);
const char* CodecName(VideoCodec codec);

}  // namespace pelo::streaming::cast
