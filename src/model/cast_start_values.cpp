#include "model/cast_start_values.h"

#include <algorithm>

#include "base/localized.h"
#include "model/cast_model.h"
#include "model/cast_preferences.h"

namespace pelorin {
namespace {

bool exactly(const SessionEnvironment& environment, const char* name, const char* value) {
  auto found = environment.find(name);
  return found != environment.end() && found->second == value;
}

}  // namespace

VideoQuality CastStartPicture::sessionPicture() const {
  VideoQuality picture = effective;
  picture.bitRate = streamBitRate;
  picture.frameRate = streamFrameRate;
  return picture;
}

CastStartPicture CastStartPicture::of(const DeviceProfile& profile, std::optional<std::int64_t> ultraHDFrameRate) {
  CastStartPicture start;
  start.effective = profile.quality;
  if (isAboveFullHD(profile.quality) && !ultraHDFrameRate) {
    start.effective = *VideoQuality::fromRawValue("fullHD1080");
  }
  start.readability = CastModel::readability(profile.readability, profile.quality, start.effective, profile.screens);
  const std::int64_t pixels = start.effective.width * start.effective.height;
  const std::int64_t bitRate = start.effective.bitRate;
  if (pixels <= kFullHDPixels) {
    start.streamBitRate = bitRate * 3 / 2;
    start.streamFrameRate = 60;
  } else {
    start.streamBitRate = ultraHDFrameRate.value_or(0) > 30 ? bitRate * 3 / 2 : bitRate;
    start.streamFrameRate = ultraHDFrameRate.value_or(30);
  }
  start.pictureScale = std::max<std::int64_t>(1, (pixels + kFullHDPixels - 1) / kFullHDPixels);
  return start;
}

CastStartSwitches CastStartSwitches::read(const SessionEnvironment& environment) {
  CastStartSwitches switches;
  switches.audioAllowed = !exactly(environment, "ORVANTA_NO_AUDIO", "1");
  switches.offeredDelay = LatencySwitches::offerDelay(environment);
  switches.legacy = exactly(environment, "ORVANTA_LATENCY", "1.1");
  return switches;
}

CastStartDelay CastStartDelay::choose(CastPriority priority, std::optional<std::int64_t> offered,
                                      std::optional<std::int64_t> remembered, std::optional<std::int64_t> floor) {
  if (offered) return {*offered, std::nullopt};
  std::int64_t base = 200;
  switch (priority) {
    case CastPriority::reactive:
      base = remembered ? LowLatency::step(*remembered, -1) : 200;
      break;
    case CastPriority::sharp:
      base = 200;
      break;
    case CastPriority::cinema:
      base = 400;
      break;
  }
  return {std::max(base, floor.value_or(0)), floor};
}

NegotiatedRates NegotiatedRates::of(std::int64_t f, std::int64_t r, std::int64_t effectiveBitRate) {
  NegotiatedRates rates;
  rates.frameRate = f < 1 ? 30 : f;
  const std::int64_t ceiling = f > 30 ? effectiveBitRate * 3 / 2 : effectiveBitRate;
  rates.maximumBitRate = r > 0 && r < ceiling ? r : ceiling;
  return rates;
}

ReceiverLimits receiverLimits(const pn_receiver_limits& limits) {
  ReceiverLimits out;
  out.maxWidth = limits.max_width;
  out.maxHeight = limits.max_height;
  out.maxFrameRate = limits.max_frame_rate;
  out.maxPixelsPerSecond = limits.max_pixels_per_second;
  out.maxBitRate = limits.max_bit_rate;
  out.displayWidth = limits.display_width;
  out.displayHeight = limits.display_height;
  return CastPreferences::cleaned(out);
}

std::string qualityLabel(const VideoQuality& quality) {
  if (quality.rawValue == "hd720") return "720p";
  if (quality.rawValue == "fullHD1080") return "1080p";
  if (quality.rawValue == "uhd2160") return "4K";
  return std::to_string(quality.width) + " × " + std::to_string(quality.height);
}

std::string priorityLabel(CastPriority priority) {
  switch (priority) {
    case CastPriority::reactive:
      return L("Réactif");
    case CastPriority::sharp:
      return L("Net");
    case CastPriority::cinema:
      return L("Cinéma");
  }
  return "";
}

}  // namespace pelorin
