#pragma once
// Per-TV memory kept in the settings store, keyed by device id: the user's
// profile of each TV and what sessions learned about it. Main queue only.
//
// "deviceProfiles" holds one JSON object {device id: profile}; the other
// per-TV keys hold dictionaries {device id: value}, where limits and volumes
// are stored as their JSON objects themselves.
#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/defaults.h"
#include "capture/audio_codec.h"
#include "capture/receiver_limits.h"
#include "cast/cast_channel.h"
#include "model/device_profile.h"

namespace pelorin {

class CastPreferences {
 public:
  // Draws a candidate serial; any uniform 32-bit source serves.
  using SerialSource = std::function<std::uint32_t()>;

  explicit CastPreferences(base::Defaults& defaults, SerialSource serials = {});

  // "autoReconnect" and "audioOnTV": true unless a false flag is stored.
  bool autoReconnect() const;
  bool audioOnTV() const;

  const std::map<std::string, DeviceProfile>& profiles() const { return profiles_; }
  // The stored profile, or a default one with a fresh serial, saved at once
  // (an empty id gets a new one on every call and nothing is stored).
  DeviceProfile profile(const std::string& deviceId, const VideoQuality& fallbackQuality);
  void save(const DeviceProfile& profile, const std::string& deviceId);

  std::optional<ReceiverLimits> receiverLimits(const std::string& deviceId) const;
  // Keeps an earlier 4K refusal while the TV reports the same limits.
  void setReceiverLimits(const ReceiverLimits& limits, const std::string& deviceId);

  // aac only for exactly "aac".
  AudioCodec audioCodec(const std::string& deviceId) const;
  void setAudioCodec(AudioCodec codec, const std::string& deviceId);

  // Milliseconds within 20…200.
  std::optional<std::int64_t> playoutFloor(const std::string& deviceId) const;
  void setPlayoutFloor(std::int64_t milliseconds, const std::string& deviceId);

  // One of the playout-delay steps.
  std::optional<std::int64_t> rememberedPlayoutDelay(const std::string& deviceId) const;
  void setPlayoutDelay(std::int64_t milliseconds, const std::string& deviceId);

  // The receiver application that worked last on this TV, when it is still
  // one the channel knows; unknown applications are not stored.
  std::optional<std::string> receiverApp(const std::string& deviceId) const;
  void setReceiverApp(const std::string& appId, const std::string& deviceId);

  // The identity of the device that first authenticated under this TV's id
  // (CastAuth::deviceKeyOf); a TV never authenticated has none. Forgetting
  // it lets the next device under the id be taken as this TV.
  std::optional<std::string> deviceIdentity(const std::string& deviceId) const;
  void setDeviceIdentity(const std::string& key, const std::string& deviceId);
  void forgetDeviceIdentity(const std::string& deviceId);
  // The shown name of every TV with a kept identity, as it read when that TV
  // last authenticated (device id → name). A device never cast to that shows
  // one of these names could be posing as that TV.
  std::map<std::string, std::string> knownDeviceNames() const;
  // Kept only for a TV with an identity; forgetting the identity drops it.
  void setKnownDeviceName(const std::string& name, const std::string& deviceId);

  // The TV volume to put back after a session; nothing removes the entry.
  std::optional<CastChannel::ReceiverVolume> volumeToRestore(const std::string& deviceId) const;
  void setVolumeToRestore(const std::optional<CastChannel::ReceiverVolume>& volume, const std::string& deviceId);

  // Figures as the store keeps them: non-finite or negative ones become 0,
  // integers are clamped to 32 bits.
  static ReceiverLimits cleaned(ReceiverLimits limits);

 private:
  std::uint32_t drawSerial() const;
  void writeProfiles();
  // The TV's entry of a per-TV dictionary; null when there is none.
  Json::Value entry(const char* key, const std::string& deviceId) const;
  // Replaces (or, for null, removes) the TV's entry only.
  void writeEntry(const char* key, const std::string& deviceId, const Json::Value& value);

  base::Defaults& defaults_;
  SerialSource serials_;
  std::map<std::string, DeviceProfile> profiles_;
  // Stored profiles that do not read; written back untouched and their
  // serials kept out of new draws.
  std::map<std::string, Json::Value> unreadable_;
  std::set<std::uint32_t> reservedSerials_;
};

}  // namespace pelorin
