/*
 * Turns the limits into a JSON object and back, all or nothing: one figure that JSON cannot hold
 * or one key of the wrong type gives no result.
 */
#include "capture/receiver_limits.h"

#include <cmath>

namespace pelorin {

std::optional<Json::Value> ReceiverLimits::toJson() const {
  if (!std::isfinite(maxFrameRate) || !std::isfinite(maxPixelsPerSecond)) return std::nullopt;
  Json::Value json(Json::objectValue);
  json["maxWidth"] = Json::Int64(maxWidth);
  json["maxHeight"] = Json::Int64(maxHeight);
  json["maxFrameRate"] = maxFrameRate;
  json["maxPixelsPerSecond"] = maxPixelsPerSecond;
  json["maxBitRate"] = Json::Int64(maxBitRate);
  json["displayWidth"] = Json::Int64(displayWidth);
  json["displayHeight"] = Json::Int64(displayHeight);
  json["refusedUltraHD"] = refusedUltraHD;
  return json;
}

std::optional<ReceiverLimits> ReceiverLimits::fromJson(const Json::Value& json) {
  if (!json.isObject()) return std::nullopt;
  ReceiverLimits limits;
  bool ok = true;
  auto integer = [&](const char* key, std::int64_t& field) {
    // An absent key leaves the field at its default, 0 for unknown, so a partial object still
    // reads.
    if (!json.isMember(key)) return;
    // A JSON null is a member of the wrong type and is refused; 1920.0 passes as an integer,
    // 1920.5 does not.
    if (json[key].isInt64()) {
      field = json[key].asInt64();
    } else {
      ok = false;
    }
  };
  auto number = [&](const char* key, double& field) {
    if (!json.isMember(key)) return;
    if (json[key].isNumeric()) {
      field = json[key].asDouble();
    } else {
      ok = false;
    }
  };
  integer("maxWidth", limits.maxWidth);
  integer("maxHeight", limits.maxHeight);
  number("maxFrameRate", limits.maxFrameRate);
  number("maxPixelsPerSecond", limits.maxPixelsPerSecond);
  integer("maxBitRate", limits.maxBitRate);
  integer("displayWidth", limits.displayWidth);
  integer("displayHeight", limits.displayHeight);
  if (json.isMember("refusedUltraHD")) {
    if (json["refusedUltraHD"].isBool()) {
      limits.refusedUltraHD = json["refusedUltraHD"].asBool();
    } else {
      ok = false;
    }
  }
  // Reading goes on after a bad key, so by now the limits may be half filled; ok decides whether
  // they leave.
  return ok ? std::optional(limits) : std::nullopt;
}

}  // namespace pelorin
