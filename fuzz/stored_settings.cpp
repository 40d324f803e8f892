// The settings file as it may be found on disk (damaged, edited by hand,
// written by another version), read by the settings store, and every stored
// value read back through the decoders the program uses for it: tile
// arrangements, the TV's position, readability, receiver limits, video
// quality names, per-TV profiles and each TV's memory (receiver application,
// limits, audio codec, playout delays, the volume to put back), which must
// read back the same once saved again.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/defaults.h"
#include "capture/audio_codec.h"
#include "capture/receiver_limits.h"
#include "capture/video_quality.h"
#include "cast/cast_channel.h"
#include "displays/display_position.h"
#include "displays/display_readability.h"
#include "displays/tile_arrangement.h"
#include "model/cast_preferences.h"
#include "model/device_profile.h"

namespace {

using namespace pelorin;

std::filesystem::path folder() {
  static const std::filesystem::path path = [] {
    std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto made = base / ("pelorin-fuzz-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    static const std::string removed = made.string();  // outlives the handler below
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed, ignored);
    });
    return made;
  }();
  return path;
}

const char* const kKeys[] = {"receiverApps",  "diagnosticsEnabled", "arrangement",   "position",
                             "readability",   "receiverLimits",     "quality",       "deviceProfiles",
                             "audioCodecs",   "playoutFloors",      "playoutDelays", "receiverVolumesToRestore",
                             "autoReconnect", "audioOnTV"};
// Per-TV dictionaries: each value read is saved again below, which may
// rewrite the dictionary in the store's own form.
const char* const kRewrittenKeys[] = {"deviceProfiles", "receiverApps",  "receiverLimits",
                                      "audioCodecs",    "playoutFloors", "playoutDelays",
                                      "receiverVolumesToRestore"};
const char* const kDevices[] = {"", "Salon-1234", "receiverApps"};

// What a session reads of one TV's memory before it starts.
struct TvMemory {
  std::optional<std::string> receiverApp;
  std::optional<ReceiverLimits> limits;
  AudioCodec codec = AudioCodec::opus;
  std::optional<std::int64_t> playoutFloor;
  std::optional<std::int64_t> playoutDelay;
  std::optional<CastChannel::ReceiverVolume> volume;

  bool operator==(const TvMemory&) const = default;
};

TvMemory memoryOf(const CastPreferences& preferences, const std::string& device) {
  return {preferences.receiverApp(device),
          preferences.receiverLimits(device),
          preferences.audioCodec(device),
          preferences.playoutFloor(device),
          preferences.rememberedPlayoutDelay(device),
          preferences.volumeToRestore(device)};
}

// Saves what was read, as the program does once a session has used it.
// Each save rewrites the settings file, so only what the file held is saved
// (Opus is also what a missing codec reads as).
void saveAgain(CastPreferences& preferences, const TvMemory& memory, const std::string& device) {
  if (memory.receiverApp) preferences.setReceiverApp(*memory.receiverApp, device);
  if (memory.limits) preferences.setReceiverLimits(*memory.limits, device);
  if (memory.codec == AudioCodec::aac) preferences.setAudioCodec(memory.codec, device);
  if (memory.playoutFloor) preferences.setPlayoutFloor(*memory.playoutFloor, device);
  if (memory.playoutDelay) preferences.setPlayoutDelay(*memory.playoutDelay, device);
  if (memory.volume) preferences.setVolumeToRestore(memory.volume, device);
}

void useArrangement(const TileArrangement& arrangement) {
  for (std::int64_t count : TileLayout::counts) {
    // A stored arrangement may hide every tile; something is drawn all the same.
    if (arrangement.tileList(count).empty()) __builtin_trap();
    std::int64_t main = arrangement.effectiveMain(count);
    if (main < 0 || main >= count) __builtin_trap();
    for (const auto& [tile, frame] : arrangement.frames(count, 1920, 1080)) {
      if (tile < 0 || tile >= count || frame.x < 0 || frame.y < 0 || frame.x + frame.width > 1920 ||
          frame.y + frame.height > 1080) {
        __builtin_trap();  // a tile is drawn inside the picture
      }
    }
    for (auto position : display_position::allCases) {
      arrangement.desktopFrames(count, 1920, 1080, position, [](std::int64_t) { return Size{960, 540}; });
    }
    TileArrangement toggled = arrangement;
    toggled.toggleHidden(arrangement.main, count);
    // The last shown tile stays shown.
    if (!arrangement.shown(count).empty() && toggled.shown(count).empty()) __builtin_trap();
  }
  if (TileArrangement::decode(arrangement.json()) != arrangement) __builtin_trap();
}

void useValue(const Json::Value& value) {
  if (auto profile = DeviceProfile::decode(value)) {
    if (DeviceProfile::decode(profile->json()) != profile) __builtin_trap();
  }
  if (auto arrangement = TileArrangement::decode(value)) useArrangement(*arrangement);
  if (auto position = display_position::decode(value)) {
    if (display_position::decode(display_position::json(*position)) != position) __builtin_trap();
  }
  if (auto readability = DisplayReadability::decode(value)) {
    readability->layout(1920, 1080);
    readability->layout(1280, 720);
  }
  std::optional<ReceiverLimits> limits = ReceiverLimits::fromJson(value);
  if (limits) {
    // Figures that cannot be written are refused by the encoder, never written.
    if (auto json = limits->toJson(); json && ReceiverLimits::fromJson(*json) != limits) __builtin_trap();
    for (const auto& quality : VideoQuality::allCases()) quality.fitted(*limits);
  }
  try {
    VideoQuality quality = VideoQuality::fromJson(value);
    quality.aspectRatio();
    if (limits) quality.fitted(*limits);
    if (VideoQuality::fromJson(quality.toJson()) != quality) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = folder() / "settings.json";
  std::filesystem::remove(folder() / "settings.json.bad");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::optional<Json::Value> before[std::size(kKeys)];
  std::map<std::string, DeviceProfile> profiles;
  std::map<std::string, TvMemory> memories;
  {
    base::FileDefaults defaults(file);
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      before[i] = defaults.object(kKeys[i]);
      if (before[i]) useValue(*before[i]);
      defaults.boolean(kKeys[i]);
      defaults.integer(kKeys[i]);
      defaults.number(kKeys[i]);
      defaults.text(kKeys[i]);
      defaults.array(kKeys[i]);
    }
    CastPreferences preferences(defaults);
    preferences.autoReconnect();
    preferences.audioOnTV();
    // What a TV's memory held reads back the same once saved again.
    for (const char* device : kDevices) {
      memories[device] = memoryOf(preferences, device);
      saveAgain(preferences, memories[device], device);
    }
    // Every profile that read is written back as the program does after a
    // session (in its own form); the ones that did not stay as they were.
    profiles = preferences.profiles();
    for (const auto& [device, profile] : profiles) preferences.save(profile, device);
    // A change saves the whole store.
    defaults.set("fuzz.touched", true);
  }
  // What was read comes back the same from the file the store wrote.
  base::FileDefaults reread(file);
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    if (std::find(std::begin(kRewrittenKeys), std::end(kRewrittenKeys), std::string_view(kKeys[i])) !=
        std::end(kRewrittenKeys)) {
      continue;
    }
    if (reread.object(kKeys[i]) != before[i]) __builtin_trap();
  }
  CastPreferences preferences(reread);
  if (preferences.profiles() != profiles) __builtin_trap();
  for (const char* device : kDevices) {
    if (memoryOf(preferences, device) != memories[device]) __builtin_trap();
  }
  if (reread.boolean("fuzz.touched") != true) __builtin_trap();
  return 0;
}
