/*
 * Turns a receiver's JSON into a ReceiverMessage. Parse reads the envelope, then hands an "ok"
 * result to ParseAnswer, which builds the answer from small helpers. Each helper returns nullopt
 * for input it refuses, and its caller passes that failure up, so a bad required member leaves the
 * message not valid. Optional members may be absent, but outside the audio constraints a malformed
 * one rejects the whole answer.
 */
#include "sender/native/streaming/answer_messages.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace pelo::streaming::cast {
namespace {

// The caller must already know that json is an object, because a const lookup by name in an array
// or string is an error in JsonCpp. A missing member reads as null, fails isInt() and gives
// nullopt like a wrong type.
std::optional<int> Int(const Json::Value& json, const char* name, int minimum = 0,
                       int maximum = std::numeric_limits<int>::max()) {
  const Json::Value& member = json[name];
  if (!member.isInt()) return std::nullopt;
  const int value = member.asInt();
  if (value < minimum || value > maximum) return std::nullopt;
  return value;
}

// An empty array gives an empty list, while a missing member or a single negative or non-integer
// item gives nullopt.
std::optional<std::vector<int>> IntList(const Json::Value& json) {
  if (!json.isArray()) return std::nullopt;
  std::vector<int> list;
  for (const auto& item : json) {
    if (!item.isInt() || item.asInt() < 0) return std::nullopt;
    list.push_back(item.asInt());
  }
  return list;
}

// A frame rate that is present must parse even where it is not required. When it is absent and
// optional, the fraction keeps its default value.
std::optional<Dimensions> ParseDimensions(const Json::Value& json, bool frameRateRequired) {
  if (!json.isObject()) return std::nullopt;
  auto width = Int(json, "width", 1);
  auto height = Int(json, "height", 1);
  if (!width || !height) return std::nullopt;
  Dimensions dimensions{*width, *height, {}};
  if (json.isMember("frameRate")) {
    auto rate = ParseFraction(json["frameRate"]);
    if (!rate) return std::nullopt;
    dimensions.frameRate = *rate;
  } else if (frameRateRequired) {
    return std::nullopt;
  }
  return dimensions;
}

std::optional<Constraints> ParseConstraints(const Json::Value& json) {
  if (!json.isObject() || !json["video"].isObject()) return std::nullopt;
  const Json::Value& video = json["video"];
  Constraints constraints;
  if (video.isMember("maxPixelsPerSecond")) {
    const Json::Value& pixels = video["maxPixelsPerSecond"];
    // The type test comes first because asDouble() throws on values it cannot convert, such as an
    // object.
    if (!pixels.isNumeric() || !std::isfinite(pixels.asDouble()) || pixels.asDouble() < 0) return std::nullopt;
    constraints.video.maxPixelsPerSecond = pixels.asDouble();
  }
  // Required once constraints are given: a missing member arrives as null, which ParseDimensions
  // refuses.
  auto maxDimensions = ParseDimensions(video["maxDimensions"], true);
  if (!maxDimensions) return std::nullopt;
  constraints.video.maxDimensions = *maxDimensions;
  if (video.isMember("maxBitRate")) {
    auto bitRate = Int(video, "maxBitRate");
    if (!bitRate) return std::nullopt;
    constraints.video.maxBitRate = *bitRate;
  }
  // Audio constraints are informative; a malformed member keeps its default.
  const Json::Value& audio = json["audio"];
  // This guard also keeps the lookups by name away from an array or a string.
  if (audio.isObject()) {
    if (auto v = Int(audio, "maxSampleRate", 1)) constraints.audio.maxSampleRate = *v;
    if (auto v = Int(audio, "maxChannels", 1)) constraints.audio.maxChannels = *v;
    if (auto v = Int(audio, "maxBitRate")) constraints.audio.maxBitRate = *v;
  }
  return constraints;
}

std::optional<std::vector<std::vector<std::string>>> ParseExtensions(const Json::Value& json, std::size_t streams) {
  if (!json.isArray()) return std::nullopt;
  auto names = [](const Json::Value& list) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& item : list) {
      if (!item.isString()) return std::nullopt;
      out.push_back(item.asString());
    }
    return out;
  };
  // The first element decides which form is expected, and the other elements must match it. With
  // two streams, ["a","b"] becomes [["a","b"],["a","b"]], and an empty array becomes two empty
  // lists. A mixture such as ["a",["b"]] is refused.
  if (json.empty() || json[Json::ArrayIndex(0)].isString()) {
    auto flat = names(json);
    if (!flat) return std::nullopt;
    return std::vector<std::vector<std::string>>(streams, *flat);
  }
  std::vector<std::vector<std::string>> nested;
  for (const auto& list : json) {
    if (!list.isArray()) return std::nullopt;
    auto inner = names(list);
    if (!inner) return std::nullopt;
    nested.push_back(std::move(*inner));
  }
  return nested;
}

// Requires udpPort, sendIndexes and ssrcs. The send indexes must be stored before the extensions
// are read, since their count sets how often a flat extension list is repeated.
std::optional<Answer> ParseAnswer(const Json::Value& json) {
  if (!json.isObject()) return std::nullopt;
  Answer answer;
  auto port = Int(json, "udpPort", 1, 65535);
  auto indexes = IntList(json["sendIndexes"]);
  if (!port || !indexes || !json["ssrcs"].isArray()) return std::nullopt;
  answer.udpPort = *port;
  answer.sendIndexes = std::move(*indexes);
  for (const auto& ssrc : json["ssrcs"]) {
    // Tested as unsigned because an SSRC uses all 32 bits; values above 2147483647 would fail the
    // signed test in Int.
    if (!ssrc.isUInt()) return std::nullopt;
    answer.ssrcs.push_back(ssrc.asUInt());
  }
  if (json.isMember("constraints")) {
    // The assignment leaves the optional empty on failure, so the next line can tell malformed
    // constraints from absent ones.
    answer.constraints = ParseConstraints(json["constraints"]);
    if (!answer.constraints) return std::nullopt;
  }
  if (json.isMember("display")) {
    const Json::Value& display = json["display"];
    if (!display.isObject()) return std::nullopt;
    // Created before its members are read, so an empty display object stays distinct from no
    // display at all.
    answer.display = DisplayDescription{};
    if (display.isMember("dimensions")) {
      answer.display->dimensions = ParseDimensions(display["dimensions"], false);
      if (!answer.display->dimensions) return std::nullopt;
    }
  }
  if (json.isMember("receiverRtcpEventLog")) {
    auto logs = IntList(json["receiverRtcpEventLog"]);
    if (!logs) return std::nullopt;
    answer.receiverRtcpEventLog = std::move(*logs);
  }
  if (json.isMember("rtpExtensions")) {
    auto extensions = ParseExtensions(json["rtpExtensions"], answer.sendIndexes.size());
    if (!extensions) return std::nullopt;
    answer.rtpExtensions = std::move(*extensions);
  }
  return answer;
}

}  // namespace

// "30000/1001" gives 30000 and 1001, and "30" gives 30 and 1. "30/" fails on the empty
// denominator, and "1/2/3" fails because "2/3" is not wholly digits.
std::optional<SimpleFraction> ParseFraction(const Json::Value& json) {
  if (!json.isString()) return std::nullopt;
  const std::string text = json.asString();
  const auto slash = text.find('/');
  auto number = [](std::string_view digits) -> std::optional<std::int64_t> {
    std::int64_t value = 0;
    if (digits.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars accepts a minus sign, so negative values need their own test.
    if (error != std::errc() || end != digits.data() + digits.size() || value < 0) return std::nullopt;
    return value;
  };
  const std::string_view view(text);
  // Without a slash the length is npos, and the view covers the whole text.
  auto numerator = number(view.substr(0, slash));
  if (!numerator) return std::nullopt;
  if (slash == std::string::npos) return SimpleFraction{*numerator, 1};
  auto denominator = number(view.substr(slash + 1));
  if (!denominator) return std::nullopt;
  return SimpleFraction{*numerator, *denominator};
}

// Fills the message in stages, and each early return keeps what was read so far. A malformed
// ANSWER therefore still carries its type and any sequence number, with valid left false.
ReceiverMessage ReceiverMessage::Parse(const Json::Value& json) {
  ReceiverMessage message;
  if (!json.isObject()) return message;
  if (json["seqNum"].isInt64()) message.sequenceNumber = json["seqNum"].asInt64();
  if (json["type"] != "ANSWER") return message;
  message.type = Type::kAnswer;

  const Json::Value& result = json["result"];
  if (result == "error") {
    const Json::Value& error = json["error"];
    if (!error.isObject()) return message;
    ReceiverError body;
    // Code and description are both optional: an empty error object still gives a valid message,
    // with code 0 and no description.
    if (error["code"].isInt64()) body.code = error["code"].asInt64();
    if (error["description"].isString()) body.description = error["description"].asString();
    message.body = std::move(body);
    // Valid means well formed, not accepted, so callers must look at which alternative body holds.
    message.valid = true;
    return message;
  }
  if (result != "ok") return message;
  if (auto answer = ParseAnswer(json["answer"])) {
    message.body = std::move(*answer);
    message.valid = true;
  }
  return message;
}

}  // namespace pelo::streaming::cast
