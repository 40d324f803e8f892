#pragma once
// Lets this computer's volume keys steer a Cast TV's volume: while the keys
// are in charge the sound goes out at full level, local level changes become
// TV volume commands and TV reports move the local slider. A pure decision
// record: it reads and sends nothing; the session model owns one per session
// and carries out its decisions on the main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/mac_volume.h"
#include "cast/cast_channel.h"

namespace pelorin {

struct TVVolumeKeys {
  using ReceiverVolume = CastChannel::ReceiverVolume;

  // User-defaults String choosing the mode: "stream" keeps the volume in the
  // stream; anything else lets the keys take charge. Never written by us.
  static constexpr const char* kSettingKey = "tvVolumeControl";
  static constexpr const char* kStreamSetting = "stream";

  struct Level {
    double level = 0;
    bool muted = false;
    bool operator==(const Level&) const = default;
  };
  struct SentLevel {
    double level = 0;
    double at = 0;  // uptime, seconds
  };
  struct SentMute {
    bool muted = false;
    double at = 0;
  };

  // What to do after one local level change.
  struct Decision {
    bool volumeInStream = true;
    std::optional<double> level;  // to send to the TV
    std::optional<bool> muted;    // to send to the TV
    std::optional<MacVolume> macLevel;
    // Outer nothing: leave the stored restore level; inner nothing: remove
    // it; a volume: store it.
    std::optional<std::optional<ReceiverVolume>> toStore;

    bool operator==(const Decision&) const = default;
  };

  std::string deviceID;
  std::optional<ReceiverVolume> toRestore;  // present exactly while in charge
  std::optional<Level> current;
  std::optional<std::uint32_t> macDevice;
  std::vector<SentLevel> recentLevels;
  std::vector<SentMute> recentMutes;

  // `receiver`: the TV's last reported volume; `pending`: the restore level
  // stored for this TV; `setting`: the value of kSettingKey; `now`: uptime
  // in seconds.
  Decision keys(const MacVolume& mac, const std::optional<ReceiverVolume>& receiver,
                const std::optional<ReceiverVolume>& pending, bool soundOnTV,
                const std::optional<std::string>& setting, double now);

  // A TV volume report: the level to set locally, or nothing (not in charge,
  // nothing changed, or the echo of a command the keys sent).
  std::optional<MacVolume> receiverReported(const ReceiverVolume& reported, double now);
};

}  // namespace pelorin
