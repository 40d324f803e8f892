/*
 * Picks the 4K frame rate in two stages: whether the TV qualifies by announced size or model name,
 * then whether 60 or 30 suits it; after that the encoder and the receiver's limits can only refuse
 * the choice. A limit of zero counts as not stated. The forcing switch is worked out separately,
 * and frameRate does not consult it.
 */
#include "capture/ultra_hd.h"

#include "base/environment.h"

namespace pelorin::UltraHD {
namespace {

constexpr std::int64_t kUltraHDWidth = 3840;
constexpr std::int64_t kUltraHDHeight = 2160;
constexpr double kUltraHDPixels = 3840.0 * 2160.0;
constexpr double kFullHD60PixelsPerSecond = 1920.0 * 1080.0 * 60.0;

}  // namespace

const std::set<std::string>& knownModels() {
  static const std::set<std::string> models{"Chromecast Ultra", "Google TV Streamer"};
  return models;
}

std::optional<std::int64_t> frameRate(const std::optional<ReceiverLimits>& receiver, const std::string& model,
                                      std::int64_t encoderFrameRate) {
  const ReceiverLimits limits = receiver.value_or(ReceiverLimits{});
  if (limits.refusedUltraHD) return std::nullopt;
  const double F = limits.maxFrameRate, P = limits.maxPixelsPerSecond;
  const bool announcesUltraHD = limits.maxWidth >= kUltraHDWidth && limits.maxHeight >= kUltraHDHeight;
  if (!announcesUltraHD && !knownModels().contains(model)) return std::nullopt;
  // One stated display side is enough to require both, so 3840 × 0 is refused.
  if ((limits.displayWidth > 0 || limits.displayHeight > 0) &&
      (limits.displayWidth < kUltraHDWidth || limits.displayHeight < kUltraHDHeight)) {
    return std::nullopt;
  }
  const bool sixty = (F == 0 || F >= 60) && (P == 0 || P >= kFullHD60PixelsPerSecond);
  const std::int64_t rate = sixty ? 60 : 30;
  const std::int64_t bitRateFloor = sixty ? 18000000 : 12000000;
  // A 60 candidate never falls back to 30.
  if (encoderFrameRate < rate) return std::nullopt;
  // A TV admitted by model name alone skips these checks. One that announces 4K with 60 frames and
  // 248,832,000 pixels per second gets 60 above, needs 497,664,000 here and so yields nothing.
  if (announcesUltraHD) {
    if (F > 0 && F < double(rate)) return std::nullopt;
    if (P > 0 && P < double(rate) * kUltraHDPixels) return std::nullopt;
  }
  if (limits.maxBitRate > 0 && limits.maxBitRate < bitRateFloor) return std::nullopt;
  return rate;
}

bool forced(const std::optional<std::string>& environmentValue, const base::AppInfo& info) {
  if (environmentValue == "1") return true;
  return info.boolean("QVRForceUltraHD").value_or(false);
}

bool forcedByEnvironment() {
  static const bool value = forced(base::environment("ORVANTA_FORCE_4K"), base::builtInAppInfo());
  return value;
}

}  // namespace pelorin::UltraHD
