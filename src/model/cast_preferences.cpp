/*
 * Reads and writes per-TV settings in the defaults store, checking stored values as they are read
 * so that a damaged or outdated entry counts as absent or falls back to a default. The constructor
 * loads the profiles into memory, and each save rewrites them as a whole, with the undecodable
 * ones carried along. The other per-TV values are not cached: they are read from the store on
 * demand and changed one entry at a time through writeEntry. Setters ignore an empty device id. A
 * device name is accepted only once an identity is stored, so the identity has to be set first.
 */
#include "model/cast_preferences.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "base/log.h"
#include "sender/cast_priority.h"

namespace pelorin {
namespace {

constexpr const char* kDeviceProfiles = "deviceProfiles";
constexpr const char* kReceiverLimits = "receiverLimits";
constexpr const char* kAudioCodecs = "audioCodecs";
constexpr const char* kPlayoutFloors = "playoutFloors";
constexpr const char* kPlayoutDelays = "playoutDelays";
constexpr const char* kReceiverApps = "receiverApps";
constexpr const char* kVolumesToRestore = "receiverVolumesToRestore";
// The device key that authenticated first on each TV (CastAuth::deviceKeyOf).
constexpr const char* kDeviceIdentities = "deviceIdentities";
// The shown name of each of those TVs when it last authenticated.
constexpr const char* kDeviceNames = "deviceNames";

constexpr std::int64_t kFloorMinimum = 20;
constexpr std::int64_t kFloorMaximum = 200;

bool isKnownReceiverApp(const std::string& appId) {
  const auto& known = CastChannel::receiverApps;
  return std::find(known.begin(), known.end(), appId) != known.end();
}

bool isDelayStep(std::int64_t milliseconds) {
  const auto& steps = LowLatency::delaySteps;
  return std::find(steps.begin(), steps.end(), milliseconds) != steps.end();
}

std::optional<std::int64_t> integerOf(const Json::Value& value) {
  // Integers only: 40.0 is no stored millisecond count.
  bool integer = value.type() == Json::intValue || value.type() == Json::uintValue;
  // isInt64 alone also accepts a real number without a fraction, hence the type test; it in turn
  // rejects unsigned values too large for asInt64.
  if (!integer || !value.isInt64()) return std::nullopt;
  return value.asInt64();
}

// refusedUltraHD takes no part: setReceiverLimits uses this result to decide whether that flag
// carries over. Exact comparison of the doubles works because both sides have been through
// cleaned, which removes NaN, a value unequal to itself.
bool sameFigures(const ReceiverLimits& a, const ReceiverLimits& b) {
  return a.maxWidth == b.maxWidth && a.maxHeight == b.maxHeight && a.maxFrameRate == b.maxFrameRate &&
         a.maxPixelsPerSecond == b.maxPixelsPerSecond && a.maxBitRate == b.maxBitRate &&
         a.displayWidth == b.displayWidth && a.displayHeight == b.displayHeight;
}

// Salvages the serial from a profile that did not decode. The object test comes first because
// looking up a member on a string or number is an error in JsonCpp; a missing member yields null,
// which fails isUInt64.
std::optional<std::uint32_t> storedSerial(const Json::Value& profile) {
  if (!profile.isObject()) return std::nullopt;
  const Json::Value& serial = profile["serial"];
  if (!serial.isUInt64() || serial.asUInt64() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(serial.asUInt64());
}

}  // namespace

CastPreferences::CastPreferences(base::Defaults& defaults, SerialSource serials)
    : defaults_(defaults), serials_(std::move(serials)) {
  // Tests the member, since the parameter has been moved from. The shared pointer lets the
  // non-mutable lambda advance the engine, and copies of the source continue one sequence instead
  // of repeating it.
  if (!serials_) {
    serials_ = [engine = std::make_shared<std::mt19937>(std::random_device{}())] {
      return static_cast<std::uint32_t>((*engine)());
    };
  }
  std::optional<Json::Value> stored = defaults_.dictionary(kDeviceProfiles);
  if (!stored) return;
  // Each profile reads on its own: one damaged entry must not cost every
  // other TV its settings.
  for (const std::string& deviceId : stored->getMemberNames()) {
    const Json::Value& json = (*stored)[deviceId];
    if (auto profile = DeviceProfile::decode(json)) {
      profiles_.emplace(deviceId, std::move(*profile));
    } else {
      unreadable_.emplace(deviceId, json);
      if (auto serial = storedSerial(json)) reservedSerials_.insert(*serial);
    }
  }
  if (!unreadable_.empty()) {
    base::log("Orvanta: profils TV illisibles gardés tels quels : " + std::to_string(unreadable_.size()));
  }
}

bool CastPreferences::autoReconnect() const { return defaults_.boolean("autoReconnect").value_or(true); }

bool CastPreferences::audioOnTV() const { return defaults_.boolean("audioOnTV").value_or(true); }

std::uint32_t CastPreferences::drawSerial() const {
  for (;;) {
    std::uint32_t serial = serials_();
    // Zero is never handed out. If an unreadable profile holds serial 7 and the source yields 7,
    // it is skipped and the loop draws again, so the new TV does not share a serial with the
    // unreadable one.
    if (serial == 0 || reservedSerials_.count(serial) != 0) continue;
    bool used = std::any_of(profiles_.begin(), profiles_.end(),
                            [&](const auto& entry) { return entry.second.serial == serial; });
    if (!used) return serial;
  }
}

DeviceProfile CastPreferences::profile(const std::string& deviceId, const VideoQuality& fallbackQuality) {
  if (auto found = profiles_.find(deviceId); found != profiles_.end()) return found->second;
  DeviceProfile profile;
  profile.quality = fallbackQuality;
  profile.serial = drawSerial();
  save(profile, deviceId);
  return profile;
}

void CastPreferences::save(const DeviceProfile& profile, const std::string& deviceId) {
  if (deviceId.empty()) return;
  profiles_[deviceId] = profile;
  if (auto replaced = unreadable_.find(deviceId); replaced != unreadable_.end()) {
    // The old serial is read before the erase destroys its JSON. It leaves the reserved set
    // because the new profile in profiles_ now speaks for this TV.
    if (auto serial = storedSerial(replaced->second)) reservedSerials_.erase(*serial);
    unreadable_.erase(replaced);
  }
  writeProfiles();
}

void CastPreferences::writeProfiles() {
  Json::Value all(Json::objectValue);
  // The key is written as one whole object, so leaving the unreadable entries out would delete
  // them. An id is never in both maps, because save removes it from unreadable_, so neither loop
  // overwrites the other's entries.
  for (const auto& [deviceId, json] : unreadable_) all[deviceId] = json;
  for (const auto& [deviceId, profile] : profiles_) all[deviceId] = profile.json();
  defaults_.set(kDeviceProfiles, all);
}

Json::Value CastPreferences::entry(const char* key, const std::string& deviceId) const {
  std::optional<Json::Value> dictionary = defaults_.dictionary(key);
  if (!dictionary || !dictionary->isMember(deviceId)) return Json::Value();
  return (*dictionary)[deviceId];
}

void CastPreferences::writeEntry(const char* key, const std::string& deviceId, const Json::Value& value) {
  Json::Value dictionary = defaults_.dictionary(key).value_or(Json::Value(Json::objectValue));
  if (value.isNull()) {
    dictionary.removeMember(deviceId);
  } else {
    dictionary[deviceId] = value;
  }
  defaults_.set(key, dictionary);
}

ReceiverLimits CastPreferences::cleaned(ReceiverLimits limits) {
  auto integer = [](std::int64_t& figure) {
    // 3,000,000,000 becomes 2,147,483,647 and -5 becomes 0.
    figure = std::clamp<std::int64_t>(figure, 0, std::numeric_limits<std::int32_t>::max());
  };
  auto number = [](double& figure) {
    // NaN would slip through the sign test alone, as any ordering comparison with it is false.
    // Finite positive values pass without an upper bound.
    if (!std::isfinite(figure) || figure < 0) figure = 0;
  };
  integer(limits.maxWidth);
  integer(limits.maxHeight);
  number(limits.maxFrameRate);
  number(limits.maxPixelsPerSecond);
  integer(limits.maxBitRate);
  integer(limits.displayWidth);
  integer(limits.displayHeight);
  return limits;
}

std::optional<ReceiverLimits> CastPreferences::receiverLimits(const std::string& deviceId) const {
  Json::Value stored = entry(kReceiverLimits, deviceId);
  if (!stored.isObject()) return std::nullopt;
  auto limits = ReceiverLimits::fromJson(stored);
  if (!limits) return std::nullopt;
  // Cleaned on reading too, as the store may hold figures that did not pass through the setter.
  return cleaned(*limits);
}

void CastPreferences::setReceiverLimits(const ReceiverLimits& limits, const std::string& deviceId) {
  if (deviceId.empty()) return;
  ReceiverLimits next = cleaned(limits);
  std::optional<ReceiverLimits> stored = receiverLimits(deviceId);
  // If the store has 3840 × 2160 with a refusal and the TV reports the same figures without one,
  // the refusal is kept. Once one figure differs, the new flag stands alone.
  if (stored && sameFigures(*stored, next)) next.refusedUltraHD = next.refusedUltraHD || stored->refusedUltraHD;
  std::optional<Json::Value> json = next.toJson();
  writeEntry(kReceiverLimits, deviceId, json.value_or(Json::Value()));
}

AudioCodec CastPreferences::audioCodec(const std::string& deviceId) const {
  Json::Value stored = entry(kAudioCodecs, deviceId);
  // isString guards asString, which throws on an object or array. A missing entry is null and so
  // falls back to opus.
  return stored.isString() && stored.asString() == "aac" ? AudioCodec::aac : AudioCodec::opus;
}

void CastPreferences::setAudioCodec(AudioCodec codec, const std::string& deviceId) {
  if (deviceId.empty()) return;
  writeEntry(kAudioCodecs, deviceId, std::string(rawValue(codec)));
}

std::optional<std::int64_t> CastPreferences::playoutFloor(const std::string& deviceId) const {
  auto floor = integerOf(entry(kPlayoutFloors, deviceId));
  // Both bounds are valid: 20 and 200 are returned, while 19 and 201 read as no floor.
  if (!floor || *floor < kFloorMinimum || *floor > kFloorMaximum) return std::nullopt;
  return floor;
}

void CastPreferences::setPlayoutFloor(std::int64_t milliseconds, const std::string& deviceId) {
  // An out-of-range value is dropped, not clamped: after 80, a call with 250 leaves 80 stored.
  if (deviceId.empty() || milliseconds < kFloorMinimum || milliseconds > kFloorMaximum) return;
  writeEntry(kPlayoutFloors, deviceId, Json::Int64(milliseconds));
}

std::optional<std::int64_t> CastPreferences::rememberedPlayoutDelay(const std::string& deviceId) const {
  auto delay = integerOf(entry(kPlayoutDelays, deviceId));
  if (!delay || !isDelayStep(*delay)) return std::nullopt;
  return delay;
}

void CastPreferences::setPlayoutDelay(std::int64_t milliseconds, const std::string& deviceId) {
  if (deviceId.empty() || !isDelayStep(milliseconds)) return;
  writeEntry(kPlayoutDelays, deviceId, Json::Int64(milliseconds));
}

std::optional<std::string> CastPreferences::receiverApp(const std::string& deviceId) const {
  Json::Value stored = entry(kReceiverApps, deviceId);
  if (!stored.isString() || !isKnownReceiverApp(stored.asString())) return std::nullopt;
  return stored.asString();
}

void CastPreferences::setReceiverApp(const std::string& appId, const std::string& deviceId) {
  if (deviceId.empty() || !isKnownReceiverApp(appId)) return;
  writeEntry(kReceiverApps, deviceId, appId);
}

std::optional<std::string> CastPreferences::deviceIdentity(const std::string& deviceId) const {
  Json::Value stored = entry(kDeviceIdentities, deviceId);
  if (!stored.isString() || stored.asString().empty()) return std::nullopt;
  return stored.asString();
}

void CastPreferences::setDeviceIdentity(const std::string& key, const std::string& deviceId) {
  if (deviceId.empty() || key.empty()) return;
  writeEntry(kDeviceIdentities, deviceId, key);
}

void CastPreferences::forgetDeviceIdentity(const std::string& deviceId) {
  if (deviceId.empty()) return;
  writeEntry(kDeviceIdentities, deviceId, Json::Value());
  writeEntry(kDeviceNames, deviceId, Json::Value());
}

std::map<std::string, std::string> CastPreferences::knownDeviceNames() const {
  std::map<std::string, std::string> known;
  const Json::Value names = defaults_.dictionary(kDeviceNames).value_or(Json::Value(Json::objectValue));
  const Json::Value keys = defaults_.dictionary(kDeviceIdentities).value_or(Json::Value(Json::objectValue));
  for (const std::string& deviceId : names.getMemberNames()) {
    const Json::Value& name = names[deviceId];
    // Both dictionaries are const, so looking up an id without a key yields null instead of
    // inserting a member; that name is then left out.
    const Json::Value& key = keys[deviceId];
    const bool identified = key.isString() && !key.asString().empty();
    if (identified && name.isString() && !name.asString().empty()) known[deviceId] = name.asString();
  }
  return known;
}

void CastPreferences::setKnownDeviceName(const std::string& name, const std::string& deviceId) {
  if (deviceId.empty() || name.empty() || !deviceIdentity(deviceId)) return;
  // An unchanged name costs no write, which matters because the authentication handler passes it
  // each time the known key is presented.
  if (entry(kDeviceNames, deviceId) == Json::Value(name)) return;
  writeEntry(kDeviceNames, deviceId, name);
}

std::optional<CastChannel::ReceiverVolume> CastPreferences::volumeToRestore(const std::string& deviceId) const {
  return CastChannel::ReceiverVolume::fromJson(entry(kVolumesToRestore, deviceId));
}

void CastPreferences::setVolumeToRestore(const std::optional<CastChannel::ReceiverVolume>& volume,
                                         const std::string& deviceId) {
  if (deviceId.empty()) return;
  // A level JSON cannot hold would not survive the settings file: the entry goes instead.
  bool writable = volume && std::isfinite(volume->level);
  // Without a volume, writable is false and the null value removes the entry; volume is
  // dereferenced only when it is present.
  writeEntry(kVolumesToRestore, deviceId, writable ? volume->json() : Json::Value());
}

}  // namespace pelorin
