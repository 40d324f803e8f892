// The AirPlay road of a start. Nothing goes to the TV from here: the system's
// own mirroring carries the picture. The start makes the extended screens
// and the canvas, creates the engine once the screens are attached and have
// their modes, and feeds the canvas from a capture without encoder or sound;
// then it tells the user how to start the mirroring and follows the link.
// What a failed start made stays in the model's fields for the teardown.
#include <algorithm>
#include <chrono>
#include <exception>

#include "cast/cast_error.h"
#include "base/localized.h"
#include "displays/display_arrangement.h"
#include "displays/virtual_display_bridge.h"
#include "model/cast_model.h"
#include "model/model_alive.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

// Paces both the wait for earlier displays, at most 30 × 100 ms = 3 s of sleep, and the readiness
// loop.
constexpr base::Duration kPassTick = 100ms;
// Displays of an earlier session are waited for 30 ticks.
constexpr int kEarlierDisplayWaits = 30;
// Added-display notices are required for the first 40 passes; 70 failed
// passes end the start.
constexpr std::int64_t kAttachmentPasses = 40;
// At 100 ms before each pass, notices are required for about 4 s and the start gives up after
// about 7 s, plus the time the passes take themselves.
constexpr std::int64_t kReadinessPasses = 70;
constexpr double kStartDeadlineSeconds = 60;
// After this wait the instruction is worked out again, now with at least 45.5 s as the time
// waited.
constexpr base::Duration kHelpDelay = 45500ms;
constexpr base::Duration kLinkLossRestart = 1s;
constexpr base::Duration kRestartWindow = 60s;
// Differs from the tiles' product 1, so the canvas cannot be taken for a tile even with an equal
// serial.
constexpr std::uint32_t kCanvasProduct = 2;
constexpr std::int64_t kWaitingFrameRate = 10;
constexpr std::int64_t kLinkedFrameRate = 60;
// The lab build's simulated TV leaves no statistics.
constexpr char kFakeDeviceID[] = "airplay:fake-dev";

// The canvas is shown at its full rate: 1080p at 60 frames/s, not the
// quality choice's 30.
VideoQuality canvasPicture() {
  // The result is dereferenced unchecked, so this raw value must stay known to VideoQuality.
  VideoQuality picture = *VideoQuality::fromRawValue("fullHD1080");
  picture.width = AirPlay::canvasSize.width;
  picture.height = AirPlay::canvasSize.height;
  picture.bitRate = 12'000'000;
  picture.frameRate = kLinkedFrameRate;
  return picture;
}

std::int64_t frameRateFor(AirPlayLink link) {
  return link == AirPlayLink::waiting ? kWaitingFrameRate : kLinkedFrameRate;
}

std::string linkKind(AirPlayLink link) {
  switch (link) {
    case AirPlayLink::mirroringCanvas:
      return "canvas";
    case AirPlayLink::mirroringOther:
      return "other";
    case AirPlayLink::extended:
      return "extended";
    case AirPlayLink::waiting:
      // Waiting falls through to "none", the value the summary also starts with.
      break;
  }
  return "none";
}

// The canvas's identity is derived from the profile's, apart from every tile's.
std::uint32_t canvasSerial(std::uint32_t profileSerial) { return (profileSerial & 0xFFFFFFFEu) ^ 0x40000001u; }

}  // namespace

// Request and device are taken by value because the coroutine outlives the call that started it.
// When it resumes from a wait it compares token with generation_: a difference means this start is
// no longer the current one, and it leaves without touching the newer state. Its own failures go
// through failed() with the same token.
base::Task<> CastModel::startAirPlay(CastSessionRequest request, CastDevice device, std::int64_t token) {
  const DeviceProfile profile = request.profile;
  const std::string cancelled = L("Le démarrage a été annulé.");

  if (device.id == kFakeDeviceID) {
    airPlaySummary_.reset();
  } else {
    airPlaySummary_ = AirPlaySummary{device.airPlayFamily.value_or("other"), queue_.now(), std::nullopt, "none", 0};
  }
  airPlayDeviceID_ = device.id;

  resetAirPlayStillConnected();
  // A restart left from an earlier session would act on the wrong capture, and old entries in
  // streamRestarts_ would use up the restarts this session is allowed.
  if (streamRestartTask_) streamRestartTask_.cancel();
  streamRestartTask_ = {};
  streamRestarts_.clear();
  // airPlayGoesLive needs a presented picture and a link; both are reset so that an earlier
  // session's state cannot make this one live.
  airPlayPresented_ = false;
  airPlayLink_ = AirPlayLink::waiting;

  if (airPlaySummary_) {
    Json::Value payload(Json::objectValue);
    payload["target"] = "airplay";
    payload["family"] = airPlaySummary_->family;
    payload["mode"] = "extended";
    payload["screens"] = Json::Int64(profile.screens);
    payload["quality"] = "1080p";
    payload["soundOnTV"] = audioOnTV_;
    payload["textPercent"] = Json::Int64(profile.readability.percent());
    payload["pointerPercent"] = Json::Int64(cursorPercent_);
    session_.telemetry->signal("Cast.started", payload, std::nullopt);
  }

  // Covers the preparation only: the capture start cancels it, so the
  // user's wait for the mirroring has no deadline.
  armStartupTimeout(kStartDeadlineSeconds, token);
  setPhase(L("Préparation"));
  setDetail(L("Préparation de la source à partager…"));

  setPermitted(screenAccess_.preflight());
  if (!permitted_) {
    failed(L("Autorise d’abord l’enregistrement de l’écran pour ", "Orvanta", "."), token,
           CastFailureDisposition::end);
    co_return;
  }
  std::shared_ptr<platform::DisplayServer> server = platform::currentDisplayServer();
  // Without a canvas window there is nothing the TV could mirror.
  if (!virtualAvailable_ || !server || !session_.airPlay.canvas) {
    failed(L("Le second écran n’est pas disponible sur ce Mac."), token, CastFailureDisposition::end);
    co_return;
  }

  const TileLayout layout(profile.screens, AirPlay::canvasSize.width, AirPlay::canvasSize.height);
  const TilePlan plan{layout.count, layout.width, layout.height, profile.arrangement, profile.readability};
  const std::vector<std::uint32_t> serials = extended_screens::serials(profile.serial, layout.count);
  // Bit 0 is always set in the result, so it is never the serial 0 that the bridge refuses.
  // Profile serial 4 gives 0x40000005, and so does 5.
  const std::uint32_t canvasIdentity = canvasSerial(profile.serial);

  auto stillOnline = [&serials, canvasIdentity] {
    // The identity query also answers true when the display list cannot be read, so that case is
    // waited out like a display that is still closing.
    return std::any_of(serials.begin(), serials.end(), pn_virtual_display_identity_active) ||
           pn_virtual_display_identity_active_for(AirPlay::ownVendor, kCanvasProduct, canvasIdentity);
  };
  try {
    // The condition comes before the sleep, so a start with no earlier displays loses no time
    // here.
    for (int wait = 0; wait < kEarlierDisplayWaits && stillOnline(); ++wait) {
      co_await base::sleep(kPassTick);
      if (generation_ != token) co_return;
    }
  } catch (const base::TaskCancelled&) {
    failed(cancelled, token, CastFailureDisposition::end);
    co_return;
  }
  // Asked again because the loop ends both when the displays are gone and when the waits are used
  // up. Going on with a serial still in use would make the creation below fail.
  if (stillOnline()) {
    failed(L("macOS termine la fermeture des écrans. Diffuse à nouveau dans un instant."), token,
           CastFailureDisposition::end);
    co_return;
  }

  // Records where the computer's displays are before anything moves.
  auto arrangement = std::make_shared<AirPlayArrangement>(server);
  AirPlay::DisplaySet before;
  // Taken before this start creates its own displays, so none of them is in the set.
  for (const AirPlayDisplay& display : AirPlayArrangement::onlineDisplays(*server)) before.insert(display.id);
  // The same TV still mirroring from an earlier session is to be found again.
  if (lastAirPlayTV_ && lastAirPlayTV_->first == device.id) before.erase(lastAirPlayTV_->second);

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
  // The screens may have come back after another start took over; checking here keeps a stale
  // start from creating a canvas as well.
  if (generation_ != token) co_return;
  std::uint32_t canvasID = 0;
  pn_virtual_display* canvas = pn_virtual_display_create_plain(
      static_cast<std::uint32_t>(AirPlay::canvasSize.width), static_cast<std::uint32_t>(AirPlay::canvasSize.height),
      canvasIdentity, AirPlay::ownVendor, kCanvasProduct, AirPlay::canvasName().c_str(), &canvasID);
  if (!canvas) {
    failed(L("L’écran pour la TV n’a pas pu être créé. Réessaie."), token, CastFailureDisposition::end);
    co_return;
  }
  // Stored at once, so the teardown finds the canvas if a later step fails.
  virtualDisplays_.emplace_back(canvas);

  const std::vector<std::uint32_t> screenIDs = extended_screens::screenNumbers(screens);
  std::vector<std::uint32_t> madeIDs = screenIDs;
  // The canvas has to attach like the screens, but it stays out of screenIDs because it is neither
  // given a tile's mode nor captured.
  madeIDs.push_back(canvasID);
  extended_screens::expectAttachments(screens);
  extended_screens::forgetAttached({canvasID});

  std::vector<AirPlay::WorkScreen> work;
  const std::map<std::int64_t, Rect> desktopFrames = plan.desktopFrames(DisplayPosition::right);
  for (std::size_t i = 0; i < screenIDs.size(); ++i) {
    // A tile without a desktop frame is left out of the work list, while the others keep their own
    // display id.
    if (auto frame = desktopFrames.find(static_cast<std::int64_t>(i)); frame != desktopFrames.end()) {
      work.push_back({screenIDs[i], frame->second});
    }
  }

  // The readiness loop: every pass follows a 100 ms wait.
  std::shared_ptr<platform::CaptureService> service = session_.capture.service;
  auto askContent = [service](std::function<void(platform::CaptureService::ContentResult)> done) {
    // Windows off screen are included here, unlike in the model's source listing, so the canvas
    // window can be matched even while it does not count as on screen.
    service->shareableContent(true, false, std::move(done));
  };
  std::vector<platform::ContentFilter> filters;
  std::optional<platform::ShareableWindow> excluded;
  std::int64_t failedPasses = 0;
  try {
    for (;;) {
      co_await base::sleep(kPassTick);
      if (generation_ != token) co_return;
      bool ready = false;
      // Runs once; a break leaves the pass with ready still false, which counts as a failed pass
      // and leads to another try. Conditions that waiting cannot cure call failed() and return
      // instead.
      do {
        // The engine is made in one pass only; later passes find it in place and go on to check
        // what has taken effect.
        if (!airPlaySession_) {
          // From the 41st pass on, a missing notice no longer holds the start back, and the modes
          // found below decide alone.
          if (failedPasses < kAttachmentPasses && !extended_screens::allAttached(madeIDs)) break;
          const DisplayArrangement::Modes modes = extended_screens::screenModes(screens, plan, *server);
          // A screen without its mode would be left out of the change, so the engine waits until
          // there is one for each screen.
          if (modes.size() < screens.size()) break;
          AirPlaySession::Services services = session_.airPlay;
          services.queue = &queue_;
          services.displays = server;
          airPlaySession_ = AirPlaySession::make(std::move(services), canvasID, work, arrangement, device.name, before,
                                                 audioOnTV_);
          // The callbacks are connected before applyLive, so a link reported during that call is
          // not missed.
          wire(airPlaySession_, device, token);
          try {
            airPlaySession_->applyLive(work, modes);
          } catch (const DisplayArrangement::ArrangementError& error) {
            failed(error.errorDescription(), token, CastFailureDisposition::end);
            co_return;
          }
        }
        // Applying a mode does not prove that the display shows it yet, so the current modes are
        // read again in each pass until all of them fit the plan.
        bool sized = true;
        for (std::size_t i = 0; i < screens.size() && sized; ++i) {
          sized = extended_screens::showsRaster(server->currentMode(screens[i].id),
                                                plan.raster(static_cast<std::int64_t>(i)));
        }
        if (!sized) break;

        platform::CaptureService::ContentResult answer =
            co_await base::completion<platform::CaptureService::ContentResult>(askContent);
        // An error from the capture service ends the start at once; only an incomplete list is
        // tried again.
        if (const auto* error = std::get_if<platform::CaptureError>(&answer)) {
          failed(error->description, token, CastFailureDisposition::end);
          co_return;
        }
        // The model may have moved on or dropped the engine while the list was fetched, and
        // window() below needs it.
        if (generation_ != token || !airPlaySession_) co_return;
        const auto& content = std::get<platform::ShareableContent>(answer);
        const auto listed = extended_screens::listedScreens(screens, content.displays);
        if (listed.size() != screens.size()) break;
        // The variable outlives a pass, so a window found in an earlier one must not carry over.
        excluded.reset();
        if (const platform::CanvasWindow* window = airPlaySession_->window()) {
          const std::uint32_t number = window->windowNumber();
          auto found = std::find_if(content.windows.begin(), content.windows.end(),
                                    [number](const platform::ShareableWindow& w) { return w.windowID == number; });
          // X11 lists no override-redirect window, so the canvas is never
          // listed there: it is left out by its number all the same.
          if (found != content.windows.end()) {
            excluded = *found;
          } else if (number != 0) {
            excluded = platform::ShareableWindow{.windowID = number, .onScreen = true};
          }
        }
        // One filter per screen, rebuilt from the current list. Leaving out the canvas window
        // keeps the composited picture from being captured again.
        filters.clear();
        for (const auto& display : listed) {
          filters.push_back(platform::ContentFilter::ofDisplay(
              display, excluded ? std::vector<platform::ShareableWindow>{*excluded}
                                : std::vector<platform::ShareableWindow>{}));
        }
        ready = true;
      } while (false);
      if (ready) break;
      // Counted after the pass, so the 70th failure ends the start without another wait.
      if (++failedPasses >= kReadinessPasses) {
        failed(L("macOS a créé les écrans, mais la capture ne les voit pas. Réessaie."), token,
               CastFailureDisposition::end);
        co_return;
      }
    }
  } catch (const base::TaskCancelled&) {
    failed(cancelled, token, CastFailureDisposition::end);
    co_return;
  }

  // The capture: composited pictures go straight to the canvas.
  filters_ = filters;
  // Live changes compare against this plan and take liveDisplayIDs_[i] as the display of tile i,
  // so both are set together and in the same order.
  livePlan_ = plan;
  liveDisplayIDs_ = screenIDs;
  capture_ = std::make_shared<ScreenCapture>(session_.capture, session_.environment());
  liveCapture_ = capture_;
  // This local reference keeps the capture alive across the wait for its start, even if the model
  // lets go of its own meanwhile.
  std::shared_ptr<ScreenCapture> capture = capture_;
  capture->pictureSink = airPlaySession_->presenter();
  capture->excludedWindow = excluded;
  // The callbacks hold the model weakly, as they may fire after it is gone; alive() then gives
  // null and nothing happens.
  const std::weak_ptr<CastModel*> model = self_;
  capture->onError = [model, token](const std::string& message) {
    if (CastModel* self = alive(model)) self->failed(message, token, CastFailureDisposition::end);
  };
  // Unlike onError, which ends the session, a stream error first goes to the code that may restart
  // the capture.
  capture->onStreamError = [model, token](const platform::CaptureError& error) {
    if (CastModel* self = alive(model)) self->airPlayStreamError(error, token);
  };
  capture->onStats = [model, token](std::int64_t sent, std::int64_t dropped) {
    CastModel* self = alive(model);
    if (!self || self->generation_ != token) return;
    self->setStats(L("", sent, " images/s sur la toile · ", dropped, " ignorées"));
  };
  // configure() takes the overlay's lock itself.
  capture->cursor()->configure(pointerRegions(plan, screenIDs), static_cast<int>(cursorPercent_));
  // A single tile has one entry without a rectangle; only several tiles need places in the
  // picture. changeLiveAirPlay makes the same choice.
  const ScreenCapture::Rects frames =
      plan.count < 2 ? ScreenCapture::Rects{std::nullopt} : plan.pictureFrames();

  std::optional<std::string> failure;
  try {
    co_await capture->start(filters, frames, canvasPicture(), false, AudioCodec::aac, screenIDs);
  } catch (const base::TaskCancelled&) {
    // A cancelled start that is no longer current stays silent; a current one reports the
    // cancellation.
    if (generation_ != token) co_return;
    failure = cancelled;
  } catch (const std::exception& error) {
    failure = ScreenCapture::failureDescription(error);
  }
  if (failure) {
    failed(*failure, token, CastFailureDisposition::end);
    co_return;
  }
  // The capture did start, but for a session that is over, so it is stopped here or its streams
  // would go on running.
  if (generation_ != token) {
    co_await capture->stop();
    co_return;
  }
  // The capture starts with the canvas picture's 60 frames/s. The link may have changed during the
  // start, so the rate is taken from its present state: 10 while waiting, 60 once linked.
  capture->setFrameRate(frameRateFor(airPlayLink_));
  if (startupTimeout_) startupTimeout_.cancel();
  startupTimeout_ = {};
  // Released first, because the assignment alone would create the new activity before ending the
  // old one.
  streamingActivity_.reset();
  streamingActivity_ = std::make_unique<StreamingActivity>(*session_.power, L("Diffusion vidéo en direct vers la TV"));
}

// Connects the engine's reports to the model, bound to this token and to a copy of the device,
// then enters the waiting state itself so that the instruction and the help timer do not depend on
// a first report.
void CastModel::wire(const std::shared_ptr<AirPlaySession>& session, const CastDevice& device, std::int64_t token) {
  const std::weak_ptr<CastModel*> model = self_;
  session->onLink = [model, device, token](AirPlayLink link, const std::optional<std::string>&) {
    if (CastModel* self = alive(model)) self->airPlayLinked(link, device, token);
  };
  session->onPresented = [model, token] {
    CastModel* self = alive(model);
    // Late pictures of an earlier or stopping session must not make the current one live.
    if (!self || self->generation_ != token || !self->busy_ || self->stopping_) return;
    self->airPlayPresented_ = true;
    self->airPlayGoesLive();
  };
  airPlayLinked(AirPlayLink::waiting, device, token);
}

// Takes in a link report: stores the state, sets the timers, frame rate and instruction to match,
// and then tries to go live. Repeating a report is allowed, but a repeated waiting report restarts
// the wait clock and the help timer.
void CastModel::airPlayLinked(AirPlayLink link, const CastDevice& device, std::int64_t token) {
  if (token != generation_ || !busy_ || stopping_) return;
  const AirPlayLink previous = airPlayLink_;
  airPlayLink_ = link;
  setAirPlayWaiting(link == AirPlayLink::waiting);
  if (airPlayHelpTask_) airPlayHelpTask_.cancel();
  airPlayHelpTask_ = {};

  if (link == AirPlayLink::waiting) {
    // Only a change from linked to waiting is a loss; the first call from wire goes from waiting
    // to waiting and counts as no disconnect.
    if (previous != AirPlayLink::waiting) {
      if (airPlaySummary_) ++airPlaySummary_->disconnects;
      // A restart already due is enough. This one is not entered in streamRestarts_, so losing the
      // link does not use up the restarts kept for stream errors.
      if (!streamRestartTask_) streamRestartTask_ = restartAirPlayCapture(kLinkLossRestart, token);
    }
    airPlayWaitStarted_ = queue_.now();
    // The lambda captures nothing and takes its values as parameters: those are copied into the
    // coroutine, while captures would vanish with the lambda object before the sleep ends.
    auto help = [](CastModel* self, CastDevice device, std::int64_t token) -> base::Task<> {
      try {
        co_await base::sleep(kHelpDelay);
      } catch (const base::TaskCancelled&) {
        co_return;
      }
      if (self->generation_ != token || self->airPlayLink_ != AirPlayLink::waiting) co_return;
      self->showAirPlayInstruction(device);
    };
    airPlayHelpTask_ = spawnOwned(help(this, device, token));
  } else if (airPlaySummary_) {
    // Keeps the time of the first link only, whereas the kind below follows the latest one.
    if (!airPlaySummary_->linked) airPlaySummary_->linked = queue_.now();
    airPlaySummary_->linkKind = linkKind(link);
  }

  // wire calls this before the capture is made; the start then sets the rate itself once the
  // capture runs.
  if (capture_) capture_->setFrameRate(frameRateFor(link));
  showAirPlayInstruction(device);
  // The picture and the link can arrive in either order, so both paths try to go live and the
  // second one succeeds.
  airPlayGoesLive();
}

void CastModel::showAirPlayInstruction(const CastDevice& device) {
  const bool waiting = airPlayLink_ == AirPlayLink::waiting;
  const double waited = waiting ? base::seconds(queue_.now() - airPlayWaitStarted_) : 0;
  AirPlay::Instruction instruction = AirPlay::instruction(airPlayLink_, device.name, kAirPlaySystemVersion, waited);
  // Copied before the steps are moved out below, since the detail text still needs the first one.
  const std::optional<std::string> first =
      instruction.steps.empty() ? std::nullopt : std::optional<std::string>(instruction.steps.front());
  setAirPlayInstruction(std::move(instruction.steps));
  setAirPlayHelp(std::move(instruction.help));
  if (waiting) {
    setPhase(L("À toi : lance la recopie AirPlay"));
    setDetail(first.value_or(""));
  } else {
    setPhase(L("En direct sur ", device.name, " · AirPlay"));
    setDetail(first.value_or(L("Glisse une fenêtre vers la droite pour la déplacer sur la TV.")));
  }
}

void CastModel::airPlayGoesLive() {
  // Link changes come here again during a live session; returning keeps the first-frame time from
  // being overwritten.
  if (streaming_) return;
  if (!airPlayPresented_ || airPlayLink_ == AirPlayLink::waiting) return;
  setStreaming(true);
  if (castSummary_) castSummary_->firstFrame = queue_.now();
  reconnection_.waiting = false;
  reconnection_.attempts = 0;
  // A session that went live starts with a clean count of reconnection attempts.
  reconnection_.established = true;
  setReconnecting(false);
}

void CastModel::airPlayStreamError(const std::exception& error, std::int64_t token) {
  if (token != generation_ || !busy_ || stopping_) return;
  const std::string text = L("Capture interrompue : ", ScreenCapture::failureDescription(error));
  if (ScreenCapture::reconnectionDisposition(error) == CastFailureDisposition::end) {
    failed(text, token, CastFailureDisposition::end);
    return;
  }
  // The pending restart will cover this error as well; counting it would shorten the allowance for
  // one and the same interruption.
  if (streamRestartTask_) return;
  const base::TimePoint now = queue_.now();
  // Errors at 0, 10 and 20 s are answered after 1, 2 and 4 s, and a fourth at 30 s ends the
  // session. Had the fourth come at 60 s, the entry from 0 s would have expired, and the restart
  // would follow after 4 s.
  std::erase_if(streamRestarts_, [now](base::TimePoint at) { return now - at >= kRestartWindow; });
  if (streamRestarts_.size() > 2) {
    failed(text, token, CastFailureDisposition::end);
    return;
  }
  streamRestarts_.push_back(now);
  // 1, 2 and 4 seconds for the first, second and third restart.
  const base::Duration delay = std::chrono::seconds(1 << (streamRestarts_.size() - 1));
  streamRestartTask_ = restartAirPlayCapture(delay, token);
}

base::Handle<> CastModel::restartAirPlayCapture(base::Duration after, std::int64_t token) {
  auto restart = [](CastModel* self, base::Duration after, std::int64_t token) -> base::Task<> {
    try {
      co_await base::sleep(after);
    } catch (const base::TaskCancelled&) {
    }
    // Checked before the handle is cleared, because streamRestartTask_ may already belong to a
    // newer session.
    if (self->generation_ != token) co_return;
    // Cleared before the restart runs: an error during it, or its own failure below, would
    // otherwise be taken as covered by a pending restart and be dropped.
    self->streamRestartTask_ = {};
    if (!self->busy_ || self->stopping_ || !self->capture_) co_return;
    std::shared_ptr<ScreenCapture> capture = self->capture_;
    std::exception_ptr failure;
    try {
      co_await capture->restartStreams();
    } catch (const base::TaskCancelled&) {
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      // A failed restart is treated like a new stream error, so it lengthens the next delay and
      // counts towards the limit.
      self->airPlayStreamError(error, token);
    } catch (...) {
    }
  };
  return spawnOwned(restart(this, after, token));
}

}  // namespace pelorin
