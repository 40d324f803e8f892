// A live AirPlay session takes a new tile arrangement or text size in place:
// the extended screens get their new modes and places in one configuration
// transaction of the engine, and the capture is re-tiled when the tiles
// moved. Nothing is shown to the user when it cannot; the session goes on
// as it was.
#include <chrono>

#include "base/log.h"
#include "displays/virtual_screen.h"
#include "model/cast_model.h"
#include "model/printf_text.h"

namespace pelorin {

void CastModel::updateLiveAirPlay(const CastSessionRequest& request) {
  if (displayTask_) displayTask_.cancel();
  displayTask_ = spawnOwned(changeLiveAirPlay(generation_, request.deviceID));
}

base::Task<> CastModel::changeLiveAirPlay(std::int64_t token, std::string deviceID) {
  // Changes within 150 ms make one: the last one applies.
  bool cancelled = false;
  try {
    co_await base::sleep(std::chrono::milliseconds(150));
  } catch (const base::TaskCancelled&) {
    cancelled = true;
  }
  if (cancelled || generation_ != token || !streaming_ || stopping_ || !airPlaySession_ || !livePlan_) co_return;

  const TilePlan plan{livePlan_->count, livePlan_->width, livePlan_->height, tileArrangement_, readability_};
  const bool rearranged = livePlan_->arrangement != tileArrangement_;
  if (plan == *livePlan_ || static_cast<std::int64_t>(liveDisplayIDs_.size()) != plan.count) co_return;

  std::shared_ptr<platform::DisplayServer> server = platform::currentDisplayServer();
  std::map<std::uint32_t, platform::DisplayMode> modes;
  for (std::int64_t i = 0; i < plan.count; ++i) {
    const std::uint32_t id = liveDisplayIDs_[static_cast<std::size_t>(i)];
    const VirtualScreen::Raster raster = plan.raster(i);
    if (server && VirtualScreen::matches(*server, id, raster)) continue;
    std::optional<platform::DisplayMode> mode = server ? VirtualScreen::mode(*server, id, raster) : std::nullopt;
    if (!mode) {
      base::log("Orvanta AirPlay : taille d’écran indisponible");
      co_return;
    }
    modes[id] = *mode;
  }

  std::vector<AirPlay::WorkScreen> work;
  const std::map<std::int64_t, Rect> frames = plan.desktopFrames(DisplayPosition::right);
  for (std::size_t i = 0; i < liveDisplayIDs_.size(); ++i) {
    if (auto frame = frames.find(static_cast<std::int64_t>(i)); frame != frames.end()) {
      work.push_back({liveDisplayIDs_[i], frame->second});
    }
  }
  try {
    airPlaySession_->applyLive(std::move(work), modes);
  } catch (const DisplayArrangement::ArrangementError& error) {
    base::log(printfText("Orvanta AirPlay : changement en direct impossible (%@)", {error.errorDescription()}));
    co_return;
  }
  livePlan_ = plan;

  // A new text size alone keeps every tile where it is.
  if (auto capture = liveCapture(); capture && rearranged) {
    capture->rearrange(plan.count < 2 ? ScreenCapture::Rects{std::nullopt} : plan.pictureFrames(),
                       pointerRegions(plan, liveDisplayIDs_));
  }
  if (reconnection_.request) reconnection_.request->profile = airPlayProfile(currentProfile(deviceID));
}

}  // namespace pelorin
