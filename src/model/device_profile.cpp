/*
 * Turns a DeviceProfile into JSON and back, with strict reading. json() writes every member;
 * decode() fills a default profile step by step and gives up at the first member it cannot accept,
 * so a caller never gets a half-read profile. A quality above Full HD is split over two members on
 * writing and joined again on reading.
 */
#include "model/device_profile.h"

#include <limits>

namespace pelorin {

// The pixel count decides, not either side alone: 2560 × 720 is 1,843,200 pixels and stays below
// 2,073,600, though it is wider than 1920.
bool isAboveFullHD(const VideoQuality& quality) {
  // Sizes come from a checked name, so the product cannot overflow.
  return quality.width * quality.height > kFullHDPixels;
}

Json::Value DeviceProfile::json() const {
  Json::Value json(Json::objectValue);
  json["mode"] = std::string(cast_mode::rawValue(mode));
  if (isAboveFullHD(quality)) {
    json["quality"] = "fullHD1080";
    json["ultraHD"] = true;
  } else {
    json["quality"] = quality.rawValue;
  }
  json["readability"] = readability.json();
  json["placement"] = display_position::json(placement);
  json["mainDisplay"] = mainDisplay;
  json["serial"] = Json::UInt64(serial);
  json["screens"] = Json::Int64(screens);
  json["arrangement"] = arrangement.json();
  return json;
}

std::optional<DeviceProfile> DeviceProfile::decode(const Json::Value& value) {
  if (!value.isObject()) return std::nullopt;
  DeviceProfile profile;

  const Json::Value& mode = value["mode"];
  if (!mode.isString()) return std::nullopt;
  auto decodedMode = cast_mode::fromRawValue(mode.asString());
  if (!decodedMode) return std::nullopt;
  profile.mode = *decodedMode;

  const Json::Value& quality = value["quality"];
  if (!quality.isString()) return std::nullopt;
  auto decodedQuality = VideoQuality::fromRawValue(quality.asString());
  if (!decodedQuality) return std::nullopt;
  profile.quality = *decodedQuality;
  if (value.isMember("ultraHD")) {
    const Json::Value& ultraHD = value["ultraHD"];
    if (!ultraHD.isBool()) return std::nullopt;
    // Whatever larger size was written, it comes back as uhd2160. "quality" must still hold a
    // known name, since it is checked first.
    if (ultraHD.asBool()) profile.quality = *VideoQuality::fromRawValue("uhd2160");
  }

  auto readability = DisplayReadability::decode(value["readability"]);
  if (!readability) return std::nullopt;
  profile.readability = *readability;

  auto placement = display_position::decode(value["placement"]);
  if (!placement) return std::nullopt;
  profile.placement = *placement;

  const Json::Value& mainDisplay = value["mainDisplay"];
  if (!mainDisplay.isBool()) return std::nullopt;
  profile.mainDisplay = mainDisplay.asBool();

  const Json::Value& serial = value["serial"];
  // Checked before the cast, which would turn 4,294,967,296 into 0.
  if (!serial.isUInt64() || serial.asUInt64() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  profile.serial = static_cast<std::uint32_t>(serial.asUInt64());

  // Unlike the members above, "screens" and "arrangement" may be missing and then keep their
  // defaults.
  if (value.isMember("screens")) {
    const Json::Value& screens = value["screens"];
    if (!screens.isInt64()) return std::nullopt;
    profile.screens = screens.asInt64();
  }

  if (value.isMember("arrangement")) {
    auto arrangement = TileArrangement::decode(value["arrangement"]);
    if (!arrangement) return std::nullopt;
    profile.arrangement = *arrangement;
  }
  return profile;
}

}  // namespace pelorin
