// The extended road of a Cast start: one virtual screen per tile, placed
// beside the computer's own displays, waited for until the display server
// shows each in its planned mode and the capture lists it; then the common
// set-up. Screens made before a failure stay in virtualDisplays_ for the
// teardown to remove.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "cast/cast_error.h"
#include "base/localized.h"
#include "displays/display_events.h"
#include "model/cast_model.h"
#include "model/cast_session_start.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

// Takes an extended session from its tile plan to a running capture. startExtended checks the tile
// sizes, waits until the serials it needs are free, lets createScreens make one virtual display
// per tile, then polls until they are arranged, show their planned rasters and are listed for
// capture. The start can be overtaken while it waits, so generation_ is compared with its token
// before it goes on, and failed() ignores an outdated token. settleArrangement then watches the
// layout in the background while startCapturing carries on with the filters.
constexpr base::Duration kTick = 100ms;
// Closing screens of an earlier session are waited for 30 ticks.
constexpr int kIdentityWaits = 30;
// Added-display notifications are awaited for 40 ticks, the whole settling for 70.
constexpr std::int64_t kAttachmentTicks = 40;
// Ticks count from 0, so 69 is the seventieth: about 7 s of sleep, not counting rounds spent while
// the display server is configuring.
constexpr std::int64_t kLastTick = 69;
constexpr base::Duration kSettleRound = 250ms;
constexpr int kSettleRounds = 12;
constexpr std::int64_t kSmallestTileWidth = 320;
constexpr std::int64_t kSmallestTileHeight = 180;

// Integer division drops the odd unit: 853 / 2 is 426, which gives 852.
std::int64_t roundedDownToEven(std::int64_t value) { return value / 2 * 2; }

// The bridge's word that a screen is online (its id) or was not made (0):
// during the call where the system answers at once, else later.
struct ScreenWord {
  // Filled when the answer arrives before createScreens waits for it. Empty means no answer yet,
  // while a held 0 means the screen was refused.
  std::optional<std::uint32_t> id;
  std::function<void(std::uint32_t)> later;
};

// Takes over the heap-allocated shared_ptr passed as context and frees it on return, so it may run
// only once per context. The word itself lives on as long as another copy of the pointer does.
void screenOnline(void* context, std::uint32_t id) {
  std::unique_ptr<std::shared_ptr<ScreenWord>> held(static_cast<std::shared_ptr<ScreenWord>*>(context));
  ScreenWord& word = **held;
  if (word.later) {
    word.later(id);
  } else {
    word.id = id;
  }
}

}  // namespace

// Makes the displays one after another in tile order, so entry i of the result is tile i. Each
// handle enters virtualDisplays_ before the wait for its id, so it stays owned if the session ends
// meanwhile. The first refusal throws CastError. An outdated token gives a normal return with a
// partial list, so the caller has to check generation_ itself.
base::Task<std::vector<ExtendedScreen>> CastModel::createScreens(std::vector<std::uint32_t> serials, TilePlan plan,
                                                                 TileLayout layout, std::int64_t token) {
  std::vector<ExtendedScreen> screens;
  for (std::size_t i = 0; i < serials.size(); ++i) {
    const auto tile = static_cast<std::int64_t>(i);
    const std::vector<VirtualScreen::PointSize> sizes = plan.pointSizes(tile);
    std::vector<std::uint32_t> widths, heights;
    for (const auto& size : sizes) {
      widths.push_back(static_cast<std::uint32_t>(size.width));
      heights.push_back(static_cast<std::uint32_t>(size.height));
    }
    // Where switching a display's mode renegotiates its picture stream, it
    // starts in the tile's own size, the one the settling switches it to.
    const auto own = std::find(sizes.begin(), sizes.end(), VirtualScreen::points(plan.raster(tile)));
    // An index into sizes: 2 when the tile's own size is third in the list, 0 when the list lacks
    // it.
    const std::size_t streamStart = own == sizes.end() ? 0 : static_cast<std::size_t>(own - sizes.begin());
    auto word = std::make_shared<ScreenWord>();
    auto* context = new std::shared_ptr<ScreenWord>(word);
    pn_virtual_display* display = pn_virtual_display_create_modes_async(
        widths.data(), heights.data(), widths.size(), streamStart, serials[i], screenOnline, context);
    std::uint32_t id = 0;
    bool listedBeforeAnswer = false;
    if (!display) {
      // screenOnline frees the context when it runs; with no display this branch does so instead,
      // and id stays 0, which leads to the throw below.
      delete context;
    } else {
      virtualDisplays_.emplace_back(display);
      if (word->id) {
        id = *word->id;
      } else {
        // The main thread goes on while the system makes the screen.
        auto online = [word](std::function<void(std::uint32_t)> done) { word->later = std::move(done); };
        id = co_await base::completion<std::uint32_t>(online);
        if (generation_ != token) co_return screens;
        listedBeforeAnswer = true;
      }
    }
    if (id == 0) {
      // Nothing was made: the handle goes now.
      std::erase_if(virtualDisplays_, [display](const VirtualDisplayHandle& held) { return held.get() == display; });
      // The message names the size of one tile: a 1920 × 1080 layout gives 960 × 1080 for two
      // screens and 960 × 540 for four.
      const std::int64_t width = roundedDownToEven(layout.width / (layout.count == 1 ? 1 : 2));
      const std::int64_t height = roundedDownToEven(layout.height / (layout.count == 4 ? 2 : 1));
      throw CastError(L("L’écran virtuel ", width, " × ", height,
                        " n’a pas pu être créé. Essaie le 720p ou le mode Écran."));
    }
    screens.push_back({display, id, listedBeforeAnswer});
  }
  co_return screens;
}

// Replaces an earlier watch and checks the layout up to twelve times, about 3 s in all.
// arrangement_ is looked at again after each sleep because it may have been dropped meanwhile. An
// ArrangementError is swallowed so that the next round can try again.
void CastModel::settleArrangement() {
  if (settleTask_) settleTask_.cancel();
  // The model is a parameter, not a capture: parameters are kept in the coroutine's frame, while
  // captures would go with the lambda object when this method returns.
  auto rounds = [](CastModel* self) -> base::Task<> {
    for (int round = 0; round < kSettleRounds; ++round) {
      try {
        co_await base::sleep(kSettleRound);
      } catch (const base::TaskCancelled&) {
        co_return;
      }
      if (!self->arrangement_) co_return;
      try {
        if (self->arrangement_->reassertIfMoved()) {
          base::log(L("Orvanta: disposition remise en place après un déplacement par macOS"));
        }
      } catch (const DisplayArrangement::ArrangementError&) {
      }
    }
  };
  settleTask_ = spawnOwned(rounds(this));
}

base::Task<> CastModel::startExtended(std::shared_ptr<SessionStart> start) {
  const std::int64_t token = start->token;
  const DeviceProfile profile = start->request.profile;
  const TilePlan plan = start->plan;
  const TileLayout layout(plan.count, plan.width, plan.height);
  const std::string cancelled = L("Le démarrage a été annulé.");

  const auto sizes = TileArrangement::allSizes(layout.count, layout.width, layout.height);
  if (std::any_of(sizes.begin(), sizes.end(), [](const Size& s) {
        return s.width < kSmallestTileWidth || s.height < kSmallestTileHeight;
      })) {
    failed(L(layout.count, " écrans demandent une image plus grande : choisis le 720p ou plus."), token,
           CastFailureDisposition::end);
    co_return;
  }

  const std::vector<std::uint32_t> serials = extended_screens::serials(profile.serial, layout.count);
  auto stillOnline = [&serials] { return std::any_of(serials.begin(), serials.end(), pn_virtual_display_identity_active); };
  try {
    // The serials are tested before each sleep, so a start with free serials loses no time. After
    // 30 sleeps, about 3 s, the test below decides, and it is the one refusal here that asks for a
    // retry instead of ending the session.
    for (int wait = 0; wait < kIdentityWaits && stillOnline(); ++wait) {
      co_await base::sleep(kTick);
      if (generation_ != token) co_return;
    }
  } catch (const base::TaskCancelled&) {
    failed(cancelled, token, CastFailureDisposition::end);
    co_return;
  }
  if (stillOnline()) {
    failed(L("macOS termine la fermeture du second écran. La connexion reprendra dès qu’il sera disponible."), token,
           CastFailureDisposition::retry);
    co_return;
  }

  std::shared_ptr<platform::DisplayServer> server = platform::currentDisplayServer();
  try {
    if (!server) throw DisplayArrangement::ArrangementError::unavailable();
    // Made before any virtual screen, so a missing display server stops the start with nothing to
    // remove.
    arrangement_ = std::make_unique<DisplayArrangement>(server, queue_);
  } catch (const DisplayArrangement::ArrangementError& error) {
    failed(error.errorDescription(), token, CastFailureDisposition::end);
    co_return;
  }
  DisplayEvents::shared().start();

  std::vector<ExtendedScreen> screens;
  try {
    screens = co_await createScreens(serials, plan, layout, token);
  } catch (const CastError& error) {
    failed(error.message, token, CastFailureDisposition::end);
    co_return;
  } catch (const base::TaskCancelled&) {
    failed(cancelled, token, CastFailureDisposition::end);
    co_return;
  }
  if (generation_ != token) co_return;
  const std::vector<std::uint32_t> ids = extended_screens::screenNumbers(screens);
  extended_screens::expectAttachments(screens);

  // The settling loop: each tick follows a 100 ms sleep; once placed, the
  // screens are only checked again.
  std::shared_ptr<platform::CaptureService> service = session_.capture.service;
  auto askContent = [service](std::function<void(platform::CaptureService::ContentResult)> done) {
    service->shareableContent(true, false, std::move(done));
  };
  bool arranged = false;
  std::vector<platform::ShareableDisplay> found;
  try {
    for (std::int64_t tick = 0; found.empty() && tick <= kLastTick; ++tick) {
      co_await base::sleep(kTick);
      if (generation_ != token) co_return;
      if (!arranged) {
        // Up to tick 39 a missing notification means another round. From tick 40 the modes alone
        // decide, so a notification that never comes does not block the start.
        if (!extended_screens::allAttached(ids) && tick < kAttachmentTicks) continue;
        DisplayArrangement::Modes modes = extended_screens::screenModes(screens, plan, *server);
        if (modes.size() < screens.size()) continue;
        try {
          arrangement_->apply(ids, layout, profile.placement, profile.mainDisplay, modes, std::nullopt,
                              extended_screens::screenFrames(screens, plan.desktopFrames(profile.placement)),
                              plan.mainTile());
        } catch (const DisplayArrangement::ArrangementError& error) {
          failed(error.errorDescription(), token, CastFailureDisposition::end);
          co_return;
        }
        arranged = true;
      }
      bool planned = true;
      // One screen that is not yet in its raster holds back the capture of all of them.
      for (std::size_t i = 0; i < screens.size() && planned; ++i) {
        auto shown = server->display(screens[i].id);
        planned = shown && extended_screens::showsRaster(shown->mode, plan.raster(static_cast<std::int64_t>(i)));
      }
      // The capture starts once the system has placed the screens. The
      // system's own work has its own limit and spends none of the ticks.
      if (server->configuring()) {
        // Cancels the loop's own increment: tick 12 becomes 11 here and 12 again for the next
        // round.
        --tick;
        continue;
      }
      if (!planned) continue;

      platform::CaptureService::ContentResult answer =
          co_await base::completion<platform::CaptureService::ContentResult>(askContent);
      if (generation_ != token) co_return;
      if (const auto* error = std::get_if<platform::CaptureError>(&answer)) {
        failed(error->description, token, CastFailureDisposition::end);
        co_return;
      }
      // A partial list is dropped and asked for again: two screens listed out of three leave found
      // empty.
      auto listed = extended_screens::listedScreens(screens, std::get<platform::ShareableContent>(answer).displays);
      if (listed.size() == screens.size()) found = std::move(listed);
    }
  } catch (const base::TaskCancelled&) {
    failed(cancelled, token, CastFailureDisposition::end);
    co_return;
  }

  settleArrangement();
  if (found.empty()) {
    failed(L("macOS a créé l’écran virtuel, mais la capture ne le voit pas. Réessaie ou utilise le mode Écran."),
           token, CastFailureDisposition::end);
    co_return;
  }
  std::vector<platform::ContentFilter> filters;
  for (const auto& display : found) filters.push_back(platform::ContentFilter::ofDisplay(display));
  liveDisplayIDs_ = extended_screens::displayNumbers(found);
  co_await startCapturing(std::move(start), std::move(filters), liveDisplayIDs_);
}

}  // namespace pelorin
