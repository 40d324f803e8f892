// The text size, place, main display and tiles of a live session, taken in
// place where the session can, and kept in the resumable request.
#include <chrono>

#include "base/log.h"
#include "cast/cast_error.h"
#include "base/localized.h"
#include "displays/virtual_screen.h"
#include "model/cast_model.h"
#include "model/printf_text.h"

namespace pelorin {

void CastModel::updateLiveDisplay() {
  if (!streaming_ || stopping_ || applyingProfile_ || !reconnection_.request) return;
  if (reconnection_.request->isAirPlay) {
    updateLiveAirPlay(*reconnection_.request);
    return;
  }
  if (reconnection_.request->profile.mode == CastMode::extended) {
    if (!livePlan_ || virtualDisplays_.empty() || !arrangement_) {
      restartIfLive();
      return;
    }
    if (displayTask_) displayTask_.cancel();
    displayTask_ = spawnOwned(changeLiveScreens(generation_));
    return;
  }
  // A shared screen or window: nothing changes on the TV; a resume takes the
  // new settings.
  reconnection_.request->profile = currentProfile(reconnection_.request->deviceID);
}

base::Task<> CastModel::changeLiveScreens(std::int64_t token) {
  // Changes that come within 150 ms make one reconfiguration.
  co_await base::sleep(std::chrono::milliseconds(150));
  if (generation_ != token || !streaming_ || stopping_ || !livePlan_) co_return;
  TilePlan plan{livePlan_->count, livePlan_->width, livePlan_->height, tileArrangement_, readability_};
  const bool sameTiles = tileArrangement_ == livePlan_->arrangement;
  try {
    applyLiveScreens(plan, placement_, useTVAsMain_);
  } catch (const std::exception& error) {
    std::string description = error.what();
    if (const auto* arrangementError = dynamic_cast<const DisplayArrangement::ArrangementError*>(&error)) {
      description = arrangementError->errorDescription();
    }
    base::log(printfText("Orvanta: changement en direct impossible (%@), relance de la diffusion", {description}));
    restartIfLive();
    co_return;
  }
  livePlan_ = plan;
  if (auto capture = liveCapture(); capture && !sameTiles) {
    // One screen is drawn whole; hidden tiles get no rectangle. The pointer
    // follows its screen to the new tile.
    capture->rearrange(plan.count < 2 ? ScreenCapture::Rects{std::nullopt} : plan.pictureFrames(),
                       pointerRegions(plan, liveDisplayIDs_));
  }
  settleArrangement();
  if (reconnection_.request) reconnection_.request->profile = currentProfile(reconnection_.request->deviceID);
}

void CastModel::applyLiveScreens(const TilePlan& plan, DisplayPosition placement, bool makeMain) {
  if (!arrangement_) throw CastError(L("disposition absente"));
  if (static_cast<std::int64_t>(liveDisplayIDs_.size()) != plan.count) throw CastError(L("écrans inattendus"));
  std::shared_ptr<platform::DisplayServer> server = platform::currentDisplayServer();
  if (!server) throw DisplayArrangement::ArrangementError::unavailable();
  DisplayArrangement::Modes modes;
  for (std::int64_t i = 0; i < plan.count; ++i) {
    const std::uint32_t display = liveDisplayIDs_[static_cast<std::size_t>(i)];
    const VirtualScreen::Raster raster = plan.raster(i);
    // Screens that keep their size get no new mode.
    if (VirtualScreen::matches(*server, display, raster)) continue;
    std::optional<platform::DisplayMode> mode = VirtualScreen::mode(*server, display, raster);
    if (!mode) throw CastError(L("taille d’écran indisponible"));
    modes[display] = *mode;
  }
  const std::map<std::int64_t, Rect> frames = plan.desktopFrames(placement);
  std::map<std::uint32_t, Rect> byDisplay;
  for (std::size_t i = 0; i < liveDisplayIDs_.size(); ++i) {
    if (auto frame = frames.find(static_cast<std::int64_t>(i)); frame != frames.end()) {
      byDisplay[liveDisplayIDs_[i]] = frame->second;
    }
  }
  arrangement_->move(placement, makeMain, modes, std::nullopt, byDisplay, plan.mainTile());
}

}  // namespace pelorin
