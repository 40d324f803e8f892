#pragma once
// Messages from the receiver application on "urn:x-cast:com.google.cast.webrtc",
// chiefly the ANSWER to our OFFER. Parsing never throws: a message of the
// wrong shape comes back with `valid` false.
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sender/native/streaming/offer_messages.h"

namespace pelo::streaming::cast {

struct Dimensions {
  int width = 0;
  int height = 0;
  SimpleFraction frameRate;
  bool operator==(const Dimensions&) const = default;
};

struct VideoConstraints {
  std::optional<double> maxPixelsPerSecond;
  Dimensions maxDimensions;
  int maxBitRate = 0;  // 0 when the receiver gave none
  bool operator==(const VideoConstraints&) const = default;
};

struct AudioConstraints {
  int maxSampleRate = 48000;
  int maxChannels = 2;
  int maxBitRate = 0;
  bool operator==(const AudioConstraints&) const = default;
};

struct Constraints {
  VideoConstraints video;
  AudioConstraints audio;
  bool operator==(const Constraints&) const = default;
};

struct DisplayDescription {
  std::optional<Dimensions> dimensions;
  bool operator==(const DisplayDescription&) const = default;
};

struct Answer {
  int udpPort = 0;
  std::vector<int> sendIndexes;
  std::vector<std::uint32_t> ssrcs;
  std::optional<Constraints> constraints;
  std::optional<DisplayDescription> display;
  std::vector<int> receiverRtcpEventLog;
  // Per selected stream; a receiver's flat list applies to every stream.
  std::vector<std::vector<std::string>> rtpExtensions;
  bool operator==(const Answer&) const = default;
};

struct ReceiverError {
  std::int64_t code = 0;
  std::string description;
  bool operator==(const ReceiverError&) const = default;
};

struct ReceiverMessage {
  enum class Type { kUnknown, kAnswer };

  Type type = Type::kUnknown;
  std::optional<std::int64_t> sequenceNumber;
  bool valid = false;
  std::variant<std::monostate, Answer, ReceiverError> body;

  static ReceiverMessage Parse(const Json::Value& json);
};

// "N" or "N/D" with non-negative decimal integers.
std::optional<SimpleFraction> ParseFraction(const Json::Value& json);

}  // namespace pelo::streaming::cast
