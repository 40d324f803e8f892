/*
 * Converts the measured capacity to JSON and back. JSON has no infinity, so a latency that is not
 * finite, NaN included, travels as null and returns as +∞. Reading is all or nothing: the fields
 * fill a local record that is returned only after each has passed its type check.
 */
#include "capture/ultra_hd_encoder_capacity.h"

#include <cmath>
#include <limits>

namespace pelorin {
namespace {

Json::Value latency(double milliseconds) {
  return std::isfinite(milliseconds) ? Json::Value(milliseconds) : Json::Value(Json::nullValue);
}

bool readLatency(const Json::Value& json, const char* key, double& field) {
  // jsoncpp answers null for a missing member, so without this test an absent key would read as
  // infinity.
  if (!json.isMember(key)) return false;
  const Json::Value& value = json[key];
  if (value.isNull()) {
    field = std::numeric_limits<double>::infinity();
    return true;
  }
  if (!value.isNumeric()) return false;
  field = value.asDouble();
  return true;
}

bool readText(const Json::Value& json, const char* key, std::string& field) {
  if (!json.isMember(key) || !json[key].isString()) return false;
  field = json[key].asString();
  return true;
}

}  // namespace

Json::Value UltraHDEncoderCapacity::toJson() const {
  Json::Value json(Json::objectValue);
  json["frameRate"] = Json::Int64(frameRate);
  json["ultraHDMedianMilliseconds"] = latency(ultraHDMedianMilliseconds);
  json["ultraHDP95Milliseconds"] = latency(ultraHDP95Milliseconds);
  json["fullHDMedianMilliseconds"] = latency(fullHDMedianMilliseconds);
  json["machine"] = machine;
  json["system"] = system;
  return json;
}

std::optional<UltraHDEncoderCapacity> UltraHDEncoderCapacity::fromJson(const Json::Value& json) {
  // A whole number written as 60.0 also passes isInt64, while 60.5 does not. The value is not
  // compared with the rates in use.
  if (!json.isObject() || !json.isMember("frameRate") || !json["frameRate"].isInt64()) return std::nullopt;
  UltraHDEncoderCapacity capacity;
  capacity.frameRate = json["frameRate"].asInt64();
  if (!readLatency(json, "ultraHDMedianMilliseconds", capacity.ultraHDMedianMilliseconds) ||
      !readLatency(json, "ultraHDP95Milliseconds", capacity.ultraHDP95Milliseconds) ||
      !readLatency(json, "fullHDMedianMilliseconds", capacity.fullHDMedianMilliseconds) ||
      !readText(json, "machine", capacity.machine) || !readText(json, "system", capacity.system)) {
    return std::nullopt;
  }
  return capacity;
}

}  // namespace pelorin
