#include "model/cast_preferences.h"

#include <algorithm>

#include "cast/cast_channel.h"

namespace pelorin {
namespace {

constexpr const char* kReceiverAppsKey = "receiverApps";

bool isKnownReceiverApp(const std::string& appId) {
  const auto& known = CastChannel::receiverApps;
  return std::find(known.begin(), known.end(), appId) != known.end();
}

}  // namespace

std::optional<std::string> CastPreferences::receiverApp(const std::string& deviceId) const {
  std::optional<Json::Value> apps = defaults_.dictionary(kReceiverAppsKey);
  if (!apps) return std::nullopt;
  const Json::Value& entry = (*apps)[deviceId];
  if (!entry.isString() || !isKnownReceiverApp(entry.asString())) return std::nullopt;
  return entry.asString();
}

void CastPreferences::setReceiverApp(const std::string& appId, const std::string& deviceId) {
  if (deviceId.empty() || !isKnownReceiverApp(appId)) return;
  Json::Value apps = defaults_.dictionary(kReceiverAppsKey).value_or(Json::Value(Json::objectValue));
  apps[deviceId] = appId;
  defaults_.set(kReceiverAppsKey, apps);
}

}  // namespace pelorin
