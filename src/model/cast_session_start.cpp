// The start road of a Cast session: from the start button to the control
// channel's connect. What follows happens in the handlers wired here.
#include <algorithm>
#include <variant>

#include "capture/ultra_hd.h"
#include "capture/ultra_hd_encoder_probe.h"
#include "base/localized.h"
#include "model/cast_model.h"
#include "model/cast_session_start.h"

namespace pelorin {
namespace {

// While the system's own sharing dialog waits for the user.
std::string answerTheSystem() { return L("Réponds dans la fenêtre de partage d’écran du système."); }

}  // namespace

// Starts the selected TV, and does nothing when a start is unavailable or the TV is no longer
// listed. The device is copied out of the discovery's list, so later changes to that list do not
// reach the start.
base::Task<> CastModel::startSelected() {
  if (startUnavailableReason()) co_return;
  const auto& devices = discovery_->devices();
  auto found = std::find_if(devices.begin(), devices.end(), [&](const CastDevice& d) { return d.id == selectedDevice_; });
  if (found == devices.end()) co_return;
  CastDevice device = *found;
  co_await start(std::move(device));
}

// The user's road into a session: it freezes the current choices into a request, stores it in
// reconnection_ and hands the same values to startSession. Later attempts reuse that request and
// enter at startSession, so choices changed in between do not alter a session being resumed.
base::Task<> CastModel::start(CastDevice device) {
  if (busy_ || stopping_ || reconnection_.asleep) co_return;
  cancelRetry();
  const bool airPlay = device.kind == CastDevice::Kind::airplay;
  // No display could ever be this TV: nothing is made or moved for it.
  if (airPlay && !AirPlaySession::canMirrorTo(session_.airPlay, device.name)) {
    setError(airPlayRefusal());
    co_return;
  }

  // Besides the number, the source keeps the display's uuid or the window's process id when it is
  // listed. startSession uses them to tell the same source from another one that now carries its
  // number.
  auto sourceOf = [&]() -> CastSourceIdentity {
    if (mode_ == CastMode::extended) return CastSourceIdentity{CastSourceIdentity::Extended{}};
    if (mode_ == CastMode::screen) {
      CastSourceIdentity::Screen screen{selectedDisplay_, std::nullopt};
      auto display = std::find_if(displays_.begin(), displays_.end(),
                                  [&](const ShareableDisplay& d) { return d.displayID == selectedDisplay_; });
      if (display != displays_.end()) screen.uuid = display->uuid;
      return CastSourceIdentity{screen};
    }
    CastSourceIdentity::Window window{selectedWindow_, std::nullopt};
    auto listed = std::find_if(windows_.begin(), windows_.end(),
                               [&](const ShareableWindow& w) { return w.windowID == selectedWindow_; });
    if (listed != windows_.end() && listed->application) {
      window.processID = static_cast<std::int32_t>(listed->application->processID);
    }
    return CastSourceIdentity{window};
  };
  // An AirPlay TV always gets extended screens and what it imposes.
  CastSourceIdentity source = airPlay ? CastSourceIdentity{CastSourceIdentity::Extended{}} : sourceOf();
  DeviceProfile profile = airPlay ? airPlayProfile(currentProfile(device.id)) : currentProfile(device.id);
  CastSessionRequest request{device.id, device.name, profile, source, airPlay};
  preferences_.save(profile, device.id);
  if (airPlay && device.id == selectedDevice_) {
    // The published choices show what the TV imposes; the Cast side is kept.
    keepCastSide();
    applyingProfile_ = true;
    setMode(profile.mode);
    setScreenCount(profile.screens);
    setQuality(profile.quality);
    applyingProfile_ = false;
  }

  // A reconnectAttempt still sleeping holds the older revision and ends when it wakes. Clearing
  // established makes this a first start again, so a missing first picture or a capture refusal
  // ends it instead of retrying.
  ++reconnection_.revision;
  reconnection_.request = request;
  reconnection_.waiting = false;
  reconnection_.attempts = 0;
  reconnection_.established = false;

  co_await startSession(std::move(request), std::move(device));
}

bool CastModel::isAudioOpusAvailable() const {
  return session_.audioConverters && session_.audioConverters->opusAvailable();
}

// Runs one attempt for a request, either a first start or a resumption. The request has to equal
// the one in reconnection_, so an attempt for a replaced request stops before touching any state.
// The method clears what the previous attempt left, works out picture and plan, finds the source
// and passes it to startCapturing; AirPlay and extended sessions branch off on the way.
base::Task<> CastModel::startSession(CastSessionRequest request, CastDevice device) {
  if (stopping_ || reconnection_.asleep || reconnection_.request != request) co_return;
  setError(std::nullopt);
  setStats("");
  setTransportStats("");
  setBusy(true);
  cancelEncoderProbe();
  wifiAdvice_.reset();
  // The token marks this attempt. failed() and each newer start raise generation_, so code
  // resuming from a wait with an older token knows that it must stop.
  const std::int64_t token = ++generation_;
  liveIsAirPlay_ = request.isAirPlay;

  auto start = std::make_shared<SessionStart>(request, device);
  start->token = token;
  start->model = std::weak_ptr<CastModel*>(self_);
  // Refers into the coroutine's own request, which is moved from only on the AirPlay branch, and
  // that one returns at once.
  const DeviceProfile& profile = request.profile;

  std::optional<ReceiverLimits> limits = preferences_.receiverLimits(device.id);
  std::optional<std::int64_t> ultraHDRate;
  // When forced, 4K runs at 30 unless this TV is recorded as refusing it. Otherwise the rate
  // depends on the TV's limits, its model and the cached encoder probe, where no cached result
  // counts as 0.
  if (forceUltraHD_) {
    if (!(limits && limits->refusedUltraHD)) ultraHDRate = 30;
  } else {
    auto capacity = UltraHDEncoderProbe::cached(defaults_, systemInfo_);
    ultraHDRate = UltraHD::frameRate(limits, device.model.value_or(""), capacity ? capacity->frameRate : 0);
  }
  start->picture = CastStartPicture::of(profile, ultraHDRate);

  // The measurements start afresh with each attempt. With lastSound_ empty, recoveredBeforeFailing
  // cannot blame the sound of an earlier attempt for a failure of this one.
  castSummary_.emplace(queue_.now());
  endReason_ = "stop";
  audioDeclined_ = false;
  lastSound_.reset();
  soundProduced_ = 0;
  soundFlowingSince_.reset();

  if (request.isAirPlay) {
    co_await startAirPlay(std::move(request), std::move(device), token);
    co_return;
  }

  Json::Value payload(Json::objectValue);
  payload["target"] = "cast";
  payload["mode"] = profile.mode == CastMode::extended ? "extended" : "mirror";
  payload["screens"] = Json::Int64(profile.screens);
  payload["quality"] = qualityLabel(start->picture.effective);
  payload["priority"] = std::string(rawValue(priority_));
  payload["soundOnTV"] = audioOnTV_;
  payload["textPercent"] = Json::Int64(start->picture.readability.percent());
  payload["pointerPercent"] = Json::Int64(cursorPercent_);
  payload["placement"] = std::string(display_position::rawValue(profile.placement));
  payload["tvIsMain"] = profile.mainDisplay;
  payload["resume"] = reconnecting_;
  session_.telemetry->signal("Cast.started", payload, std::nullopt);

  // Armed before the permission check and the content query, so the 60 s include the time these
  // take. AirPlay has already left by here.
  armStartupTimeout(60, token);
  setPhase(L("Préparation"));
  setDetail(L("Préparation de la source à partager…"));

  const VideoQuality& effective = start->picture.effective;
  // Mirroring is a single tile whatever the profile says: four screens stored in the profile still
  // give a count of 1 in screen or window mode.
  TileLayout layout(profile.mode == CastMode::extended ? profile.screens : 1, effective.width, effective.height);
  start->plan = TilePlan{layout.count, effective.width, effective.height, profile.arrangement,
                         start->picture.readability};

  setPermitted(screenAccess_.preflight());
  if (!permitted_) {
    failed(L("Autorise d’abord l’enregistrement de l’écran pour ", "Orvanta", "."), token,
           CastFailureDisposition::end);
    co_return;
  }
  if (profile.mode == CastMode::extended) {
    co_await startExtended(std::move(start));
    co_return;
  }

  std::shared_ptr<platform::CaptureService> service = session_.capture.service;
  auto ask = [service](std::function<void(platform::CaptureService::ContentResult)> done) {
    service->shareableContent(true, true, std::move(done));
  };
  platform::CaptureService::ContentResult answer =
      co_await base::completion<platform::CaptureService::ContentResult>(ask);
  // The session may have been stopped or replaced while the system answered; this attempt then
  // leaves without reporting anything.
  if (generation_ != token) co_return;
  if (auto* error = std::get_if<platform::CaptureError>(&answer)) {
    failed(error->description, token, CastFailureDisposition::end);
    co_return;
  }
  const auto& content = std::get<platform::ShareableContent>(answer);

  std::vector<platform::ContentFilter> filters;
  std::vector<std::uint32_t> displayIDs;
  if (profile.mode == CastMode::screen) {
    const auto* screen = std::get_if<CastSourceIdentity::Screen>(&request.source.value);
    auto display = content.displays.end();
    if (screen) {
      display = std::find_if(content.displays.begin(), content.displays.end(), [&](const platform::ShareableDisplay& d) {
        // A recorded uuid decides alone, so a display that comes back under another number is
        // still found. Without one the number is accepted only on a start that is not a
        // reconnection, since it may have passed to another display since.
        if (screen->uuid) return d.uuid == *screen->uuid;
        return d.displayID == screen->id && !reconnecting_;
      });
    }
    if (display == content.displays.end()) {
      failed(L("Cet écran n’est plus disponible. Choisis à nouveau la source à partager."), token,
             CastFailureDisposition::end);
      co_return;
    }
    filters.push_back(platform::ContentFilter::ofDisplay(*display));
    displayIDs.push_back(display->displayID);
  } else {
    const auto* window = std::get_if<CastSourceIdentity::Window>(&request.source.value);
    auto found = content.windows.end();
    if (window) {
      found = std::find_if(content.windows.begin(), content.windows.end(), [&](const platform::ShareableWindow& w) {
        // The number and the owner must both agree. Window 40 recorded for process 500 is refused
        // once window 40 belongs to process 612, and an absent owner matches only an absent one.
        if (w.windowID != window->id) return false;
        if (!w.owningApplication) return !window->processID;
        return window->processID && *window->processID == w.owningApplication->processID;
      });
    }
    if (found == content.windows.end()) {
      failed(L("Cette fenêtre n’est plus disponible. Choisis à nouveau la source à partager."), token,
             CastFailureDisposition::end);
      co_return;
    }
    filters.push_back(platform::ContentFilter::ofWindow(*found));
  }
  co_await startCapturing(std::move(start), std::move(filters), std::move(displayIDs));
}

// The common last stretch for mirrored and extended sessions. It builds channel, sender and
// capture, wires their handlers and only then connects, so no event of the connection can come
// before its handler. It returns once the connect is under way; the rest of the session runs in
// those handlers.
base::Task<> CastModel::startCapturing(std::shared_ptr<SessionStart> start, std::vector<platform::ContentFilter> filters,
                                       std::vector<std::uint32_t> displayIDs) {
  if (generation_ != start->token) co_return;
  const CastDevice& device = start->device;
  filters_ = std::move(filters);
  livePlan_ = start->plan;
  start->regions = pointerRegions(start->plan, displayIDs);
  setPhase(L("Connexion à ", device.name));
  setDetail(L("Vérification de la Chromecast, puis négociation de la vidéo…"));

  const SessionEnvironment environment = session_.environment();
  start->priority = priority_;
  start->switches = CastStartSwitches::read(environment);
  // Without an Opus encoder the stored preference is passed over and the sound is AAC.
  start->audioCodec = isAudioOpusAvailable() ? preferences_.audioCodec(device.id) : AudioCodec::aac;
  // A delay given by the switches leaves out the TV's remembered floor, which would otherwise be
  // passed along as well.
  CastStartDelay delay =
      CastStartDelay::choose(priority_, start->switches.offeredDelay, preferences_.rememberedPlayoutDelay(device.id),
                             start->switches.offeredDelay ? std::nullopt : preferences_.playoutFloor(device.id));
  start->adaptive = std::make_shared<AdaptiveStream>(priority_, start->picture.streamBitRate, delay.playoutDelay,
                                                     delay.floor, start->picture.pictureScale,
                                                     start->switches.offeredDelay.has_value(), start->switches.legacy);

  std::optional<std::string> receiverApp = preferences_.receiverApp(device.id);
  channel_ = std::make_shared<CastChannel>(
      CastChannel::Platform{queue_, session_.connector, session_.trustRoots}, environment, receiverApp);
  sender_ = NativeSender::create(queue_, defaults_, environment);
  capture_ = std::make_shared<ScreenCapture>(session_.capture, environment);
  start->channel = channel_;
  start->sender = sender_;
  start->capture = capture_;
  wireHandlers(start);

  // Released first on purpose: a plain assignment would build the new activity while the old one
  // still exists.
  streamingActivity_.reset();
  streamingActivity_ = std::make_unique<StreamingActivity>(*session_.power, L("Diffusion vidéo en direct vers la TV"));
  // Where the system asks the user (a Wayland desktop's sharing dialog),
  // nothing reaches the TV before a yes: the channel connects and checks
  // the TV meanwhile, and launches once the answer came.
  const bool asking = capture_->askConsent(
      filters_, [weak = std::weak_ptr<CastModel*>(self_), token = start->token](std::optional<platform::CaptureError> refusal) {
        if (auto self = weak.lock()) (*self)->consentAnswered(token, refusal);
      });
  if (asking) {
    // Has to come before connect, so that the channel knows of the hold before it can reach the
    // point of launching.
    channel_->holdLaunch();
    // The system's dialog may sit behind this window: say what the start waits for.
    setDetail(answerTheSystem());
  }
  channel_->connect(device.host, static_cast<int>(device.port));
  co_return;
}

// Takes the user's answer to the sharing dialog. An answer for an older attempt, or one without a
// channel, is ignored. A refusal fails the session; a yes lifts the hold set in startCapturing.
void CastModel::consentAnswered(std::int64_t token, const std::optional<platform::CaptureError>& refusal) {
  if (token != generation_ || !channel_) return;
  if (refusal) {
    failed(refusal->description, token, captureStartDisposition(*refusal));
    return;
  }
  // The text is replaced only while it is still the dialog prompt, so a later message stays in
  // place.
  if (detail_ == answerTheSystem()) setDetail(L("Vérification de la Chromecast, puis négociation de la vidéo…"));
  channel_->allowLaunch();
}

CastFailureDisposition CastModel::captureStartDisposition(const std::exception& error) const {
  // A first start is the user's to try again: the system or the user said
  // no, and asking again by itself would only repeat the question.
  if (!reconnection_.established) return CastFailureDisposition::end;
  // Once a session has been established, the kind of capture error decides between ending and
  // retrying.
  return ScreenCapture::reconnectionDisposition(error);
}

// Gives each captured display the part of the picture where its pointer is drawn. The position in
// displayIDs is the tile number: with two tiles and displays 7 and 9, display 9 gets frame 1. A
// single tile has no frame, and a window session passes no displays and so gets no regions.
std::vector<CursorOverlay::Region> CastModel::pointerRegions(const TilePlan& plan,
                                                             const std::vector<std::uint32_t>& displayIDs) {
  std::vector<CursorOverlay::Region> regions;
  std::map<std::int64_t, Rect> frames;
  if (plan.count >= 2) frames = plan.arrangement.frames(plan.count, plan.width, plan.height);
  for (std::size_t i = 0; i < displayIDs.size(); ++i) {
    if (plan.count < 2) {
      regions.push_back({displayIDs[i], std::nullopt});
      continue;
    }
    auto frame = frames.find(static_cast<std::int64_t>(i));
    if (frame == frames.end()) continue;  // a hidden tile
    const Rect& r = frame->second;
    regions.push_back({displayIDs[i], platform::DisplayRect{r.x, r.y, r.width, r.height}});
  }
  return regions;
}

}  // namespace pelorin
