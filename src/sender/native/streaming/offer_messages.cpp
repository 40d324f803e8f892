/*
 * Builds the JSON of an OFFER message. OfferMessageJson wraps the result of Offer::ToJson, which
 * lists the video streams before the audio streams; each entry starts with the common fields from
 * StreamJson and then gains those of its kind. The keys and fixed strings are what goes to the
 * receiver, so they must keep their exact spelling.
 */
#include "sender/native/streaming/offer_messages.h"

#include <cmath>
#include <limits>

namespace pelo::streaming::cast {
namespace {

std::string Hex(const AesBlock& block) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto byte : block) {
    // High half first, with leading zeros kept: byte 10 becomes "0a", so the text is always twice
    // as long as the block.
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

Json::Value StreamJson(const Stream& stream, const char* codecName) {
  Json::Value json(Json::objectValue);
  json["index"] = stream.index;
  json["type"] = stream.type == Stream::Type::kAudioSource ? "audio_source" : "video_source";
  json["codecName"] = codecName;
  // An empty parameter leaves the key out instead of sending an empty string.
  if (!stream.codecParameter.empty()) json["codecParameter"] = stream.codecParameter;
  json["rtpProfile"] = "cast";
  json["rtpPayloadType"] = stream.rtpPayloadType;
  json["ssrc"] = Json::UInt(stream.ssrc);
  json["targetDelay"] = Json::Int64(stream.targetDelay.count());
  // The length of one RTP tick in seconds, such as "1/48000".
  json["timeBase"] = "1/" + std::to_string(stream.rtpTimebase);
  json["aesKey"] = Hex(stream.aesKey);
  json["aesIvMask"] = Hex(stream.aesIvMask);
  json["receiverRtcpEventLog"] = stream.receiverRtcpEventLog;
  if (!stream.rtpExtensions.empty()) {
    Json::Value extensions(Json::arrayValue);
    for (const auto& name : stream.rtpExtensions) extensions.append(name);
    json["rtpExtensions"] = extensions;
  }
  return json;
}

}  // namespace

double SimpleFraction::value() const {
  // NaN compares unequal even to itself, so callers must test for it with std::isnan.
  if (denominator == 0) return std::numeric_limits<double>::quiet_NaN();
  // Converted before dividing, so 30000/1001 gives about 29.97 and not 29.
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

std::string SimpleFraction::ToString() const {
  return std::to_string(numerator) + "/" + std::to_string(denominator);
}

// Any codec but Opus is named "aac", and below any but HEVC "h264"; a new enumerator needs its own
// branch.
const char* CodecName(AudioCodec codec) { return codec == AudioCodec::kOpus ? "opus" : "aac"; }
const char* CodecName(VideoCodec codec) { return codec == VideoCodec::kHevc ? "hevc" : "h264"; }

Json::Value Offer::ToJson() const {
  Json::Value streams(Json::arrayValue);
  for (const auto& video : videoStreams) {
    Json::Value json = StreamJson(video.stream, CodecName(video.codec));
    // Sent as a fraction in text, so a rate such as 30000/1001 stays exact.
    json["maxFrameRate"] = video.maxFrameRate.ToString();
    json["maxBitRate"] = video.maxBitRate;
    Json::Value resolutions(Json::arrayValue);
    for (const auto& r : video.resolutions) {
      Json::Value resolution(Json::objectValue);
      resolution["width"] = r.width;
      resolution["height"] = r.height;
      resolutions.append(resolution);
    }
    // Set even when the list is empty, which gives an empty array.
    json["resolutions"] = resolutions;
    streams.append(json);
  }
  for (const auto& audio : audioStreams) {
    Json::Value json = StreamJson(audio.stream, CodecName(audio.codec));
    json["bitRate"] = audio.bitRate;
    json["channels"] = audio.stream.channels;
    // Audio RTP time counts samples, so the timebase serves as the sample rate.
    json["sampleRate"] = audio.stream.rtpTimebase;
    streams.append(json);
  }
  Json::Value offer(Json::objectValue);
  offer["castMode"] = castMode == CastMode::kMirroring ? "mirroring" : "remoting";
  offer["supportedStreams"] = streams;
  return offer;
}

Json::Value OfferMessageJson(int sequenceNumber, const Offer& offer) {
  Json::Value message(Json::objectValue);
  message["type"] = "OFFER";
  message["seqNum"] = sequenceNumber;
  message["offer"] = offer.ToJson();
  return message;
}

}  // namespace pelo::streaming::cast
