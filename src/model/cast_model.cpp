/*
 * Keeps the settings, the chosen TV, the shareable sources and the session flags, and reacts to
 * their changes. A setter writes its field under a Property, then may save the TV's profile and
 * restart or adjust a live session. Discovery's lists enter through devicesDelivered and are
 * handled on a later queue turn, where a TV may be selected; that selection refreshes the 4K rate,
 * then loads the TV's profile through the same setters. Meanwhile applyingProfile_ holds back
 * saves and restarts, so a half-applied profile is neither stored nor cast. Callbacks that may
 * outlive the model hold a weak pointer to self_.
 */
#include "model/cast_model.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "capture/ultra_hd.h"
#include "capture/ultra_hd_encoder_probe.h"
#include "base/localized.h"
#include "model/lookalike_tvs.h"

namespace pelorin {
namespace {

constexpr std::array<std::int64_t, 5> kCursorPercents = {100, 150, 200, 250, 300};
// A window is left out when either side is shorter: 99 by 800 goes, 100 by 100 stays.
constexpr double kSmallestWindowSide = 100;

// The name must be one fromRawValue knows, because the result is dereferenced directly.
VideoQuality preset(const char* name) { return *VideoQuality::fromRawValue(name); }

// The quality a session starts with: never 4K.
VideoQuality startingQuality(const base::Defaults& defaults) {
  auto stored = VideoQuality::fromRawValue(defaults.text("videoQuality").value_or(""));
  if (!stored) return preset("hd720");
  // setQuality already stores fullHD1080 in place of a 4K choice; this covers a 4K value found in
  // the defaults all the same.
  if (isAboveFullHD(*stored)) return preset("fullHD1080");
  return *stored;
}

// A missing value reads as 0, which is not offered and gives 150. A stored 175 gives 150 too,
// while 300 is kept.
std::int64_t startingCursorPercent(const base::Defaults& defaults) {
  std::int64_t stored = defaults.integer("cursorPercent").value_or(0);
  bool offered = std::find(kCursorPercents.begin(), kCursorPercents.end(), stored) != kCursorPercents.end();
  return offered ? stored : 150;
}

}  // namespace

std::int64_t CastModelServices::currentProcessID() { return static_cast<std::int64_t>(::getpid()); }

CastModel::CastModel(CastModelServices services)
    : queue_(services.queue),
      defaults_(services.defaults),
      listing_(services.listing),
      screenAccess_(services.screenAccess),
      systemInfo_(services.systemInfo),
      ownProcessID_(services.ownProcessID),
      quality_(preset("hd720")),
      permitted_(services.screenAccess.preflight()),
      phase_(L("Prêt à diffuser")),
      detail_(L("Choisis ce que tu veux partager et ta Chromecast.")),
      discovery_(std::make_unique<CastDiscovery>(std::move(services.environment), std::move(services.makeBrowser),
                                                 std::move(services.makeAirPlayBrowser),
                                                 std::move(services.discoveryOptions))),
      preferences_(services.defaults),
      forceUltraHD_(services.forceUltraHD),
      session_(std::move(services.session)),
      measureUltraHDEncoder_(std::move(services.measureUltraHDEncoder)),
      self_(std::make_shared<CastModel*>(this)) {
  // The fields are assigned directly: the setters would write these values back to the defaults
  // and run the change handlers during construction.
  quality_ = startingQuality(defaults_);
  autoReconnect_ = preferences_.autoReconnect();
  priority_ = castPriority(defaults_.text("priority").value_or("")).value_or(CastPriority::reactive);
  audioOnTV_ = preferences_.audioOnTV();
  airPlayBeta_ = defaults_.boolean("airPlayBeta").value_or(false);
  cursorPercent_ = startingCursorPercent(defaults_);
  reconnection_.enabled = preferences_.autoReconnect();
  virtualAvailable_ = pn_virtual_display_available();
  session_.capture.mainQueue = &queue_;

  // Discovery replays no list to a new observer: the current one is
  // delivered here, once, as the first delivery.
  deviceSubscription_ =
      discovery_->observeDevices([this](const std::vector<CastDevice>& devices) { devicesDelivered(devices); });
  publishedDevices_ = discovery_->devices();
  // Handled at once rather than posted as in devicesDelivered, so a TV already listed can be
  // selected before the constructor returns.
  handleDevices();

  discovery_->setAirPlayEnabled(airPlayBeta_);
  // The TVs cast to before are found first, however crowded the network.
  discovery_->setKnownTVs([this](const std::string& name) { return preferences_.deviceIdentity(name).has_value(); });
  followSleep();
}

CastModel::~CastModel() {
  cancelRetry();
  // Sleeping tasks end with the model rather than at a turn that may not come.
  for (base::Handle<>* task :
       {&stillConnectedTask_, &airPlayHelpTask_, &streamRestartTask_, &displayTask_, &startupTimeout_, &settleTask_}) {
    if (*task) task->cancel();
  }
  if (session_.power) session_.power->setSleepHandlers({});
  // The observer captured a bare this, so it must be gone before the model is.
  discovery_->removeObserver(deviceSubscription_);
  // Posted turns and the reading of the sources hold weak pointers to self_. From here their
  // lock() fails and they return without touching the model.
  self_.reset();
}

// Ids only grow, so a removed id does not come back for a later observer and notify cannot mistake
// one for the other.
CastModel::ObserverId CastModel::observe(Observer observer) {
  ObserverId id = nextObserver_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void CastModel::removeObserver(ObserverId id) { observers_.erase(id); }

void CastModel::notify(Property property) {
  // A copy: an observer may add or remove observers.
  auto observers = observers_;
  for (const auto& [id, observer] : observers) {
    // The live map is asked again because an earlier observer of this round may have removed this
    // one. An observer added during the round is not in the copy and waits for the next change.
    if (observers_.count(id) != 0) observer(property);
  }
}

// MARK: - Change handlers

void CastModel::setMode(CastMode mode) {
  // Taken before the write, so that a running AirPlay session can have it put back. The handler
  // then ends at keptForAirPlay, and the refused value is neither saved nor cast.
  CastMode old = mode_;
  write(mode_, mode, Property::mode);
  if (keptForAirPlay([&] { setMode(old); })) return;
  saveProfile();
  restartIfLive();
}

void CastModel::setQuality(VideoQuality quality) {
  VideoQuality old = quality_;
  write(quality_, std::move(quality), Property::quality);
  qualityChanged(old);
}

void CastModel::qualityChanged(const VideoQuality& old) {
  if (keptForAirPlay([&] { setQuality(old); })) return;
  // Needs the quality from before the write: the text size changes only when the step between old
  // and new crosses full HD.
  DisplayReadability carried = readability(readability_, old, quality_, screenCount_);
  // While loadProfile applies a stored profile the text size is left alone, since the profile
  // brings its own right after the quality.
  if (!applyingProfile_ && carried != readability_) {
    // The text size follows the quality without being saved on its own.
    applyingProfile_ = true;
    setReadability(carried);
    applyingProfile_ = false;
  }
  // An AirPlay TV imposes its quality, so that value must not become the one the next launch
  // starts with.
  if (!selectedIsAirPlay()) {
    // 4K is never the quality the next launch starts with.
    defaults_.set("videoQuality", isAboveFullHD(quality_) ? std::string("fullHD1080") : quality_.rawValue);
  }
  saveProfile();
  restartIfLive();
}

void CastModel::setSelectedDevice(std::string deviceId) {
  std::string old = selectedDevice_;
  // The name outlives the TV's place in the list, so that chosenTVUnavailable can still name a TV
  // that went away. It is cleared on a change, or a new TV not yet listed would be told under the
  // previous one's name.
  if (deviceId != old) selectedName_.clear();
  if (const CastDevice* listed = device(deviceId)) selectedName_ = listed->name;
  write(selectedDevice_, std::move(deviceId), Property::selectedDevice);
  selectedDeviceChanged(old);
}

void CastModel::selectedDeviceChanged(const std::string& old) {
  // Selecting the same TV again passes through: its 4K rate and profile are read anew, but nothing
  // is undone or restarted.
  if (selectedDevice_ != old && keptForAirPlay([&] { setSelectedDevice(old); })) return;
  // Must come before loadProfile, which lowers a 4K quality when ultraHDFrameRate_ is empty. In
  // the other order the new TV's profile would be judged by the previous TV's rate.
  refreshUltraHD();
  loadProfile();
  if (selectedDevice_ != old) restartIfLive();
}

// Nothing is saved here: the rate is worked out again from the TV and the encoder by
// refreshUltraHD.
void CastModel::setUltraHDFrameRate(std::optional<std::int64_t> rate) {
  write(ultraHDFrameRate_, rate, Property::ultraHDFrameRate);
}

// Text size, placement, tiles and main display go through updateLiveDisplay, which tries to change
// a running session in place. Mode, quality and screen count ask for a restart instead.
void CastModel::setReadability(DisplayReadability readability) {
  write(readability_, readability, Property::readability);
  saveProfile();
  updateLiveDisplay();
}

void CastModel::setPlacement(DisplayPosition placement) {
  write(placement_, placement, Property::placement);
  saveProfile();
  updateLiveDisplay();
}

void CastModel::setScreenCount(std::int64_t count) {
  std::int64_t old = screenCount_;
  write(screenCount_, count, Property::screenCount);
  if (keptForAirPlay([&] { setScreenCount(old); })) return;
  saveProfile();
  restartIfLive();
}

void CastModel::setTileArrangement(TileArrangement arrangement) {
  write(tileArrangement_, std::move(arrangement), Property::tileArrangement);
  saveProfile();
  updateLiveDisplay();
}

void CastModel::setUseTVAsMain(bool main) {
  write(useTVAsMain_, main, Property::useTVAsMain);
  saveProfile();
  updateLiveDisplay();
}

void CastModel::setAutoReconnect(bool enabled) {
  write(autoReconnect_, enabled, Property::autoReconnect);
  defaults_.set("autoReconnect", enabled);
  autoReconnectChanged();
}

void CastModel::setCursorPercent(std::int64_t percent) {
  write(cursorPercent_, percent, Property::cursorPercent);
  defaults_.set("cursorPercent", Json::Int64(percent));
  if (auto capture = liveCapture(); capture && streaming_) capture->setCursorPercent(static_cast<int>(cursorPercent_));
}

void CastModel::setPriority(CastPriority priority) {
  write(priority_, priority, Property::priority);
  defaults_.set("priority", std::string(rawValue(priority)));
  applyPriorityLive();
}

void CastModel::setAudioOnTV(bool onTV) {
  write(audioOnTV_, onTV, Property::audioOnTV);
  defaults_.set("audioOnTV", onTV);
  // An AirPlay session hears only of a real change, so choosing the same side again does not
  // signal it.
  if (airPlaySession_) {
    // The system routes an AirPlay session's sound; the capture has none.
    if (airPlaySession_->soundOnTV() != onTV) {
      airPlaySession_->setSoundOnTV(onTV);
      airPlaySession_->soundChanged();
    }
    return;
  }
  // audioDeclined_ outweighs the choice: with the sound wanted on the TV and audioDeclined_ true,
  // the capture still stays muted.
  if (auto capture = liveCapture(); capture && streaming_) capture->setAudioMuted(!audioOnTV_ || audioDeclined_);
}

void CastModel::setAirPlayBeta(bool enabled) {
  write(airPlayBeta_, enabled, Property::airPlayBeta);
  defaults_.set("airPlayBeta", enabled);
  discovery_->setAirPlayEnabled(enabled);
}

// Display and window numbers go into neither the profile nor the defaults. Choosing the current
// one again does not restart a session.
void CastModel::setSelectedDisplay(std::uint32_t displayID) {
  std::uint32_t old = selectedDisplay_;
  write(selectedDisplay_, displayID, Property::selectedDisplay);
  if (selectedDisplay_ != old) restartIfLive();
}

void CastModel::setSelectedWindow(std::uint32_t windowID) {
  std::uint32_t old = selectedWindow_;
  write(selectedWindow_, windowID, Property::selectedWindow);
  if (selectedWindow_ != old) restartIfLive();
}

// From here to setError the setters only write: no save, restart or lock check follows.
void CastModel::setPermitted(bool permitted) { write(permitted_, permitted, Property::permitted); }
void CastModel::setBusy(bool busy) { write(busy_, busy, Property::busy); }
void CastModel::setStreaming(bool streaming) { write(streaming_, streaming, Property::streaming); }
void CastModel::setStopping(bool stopping) { write(stopping_, stopping, Property::stopping); }
void CastModel::setPhase(std::string phase) { write(phase_, std::move(phase), Property::phase); }
void CastModel::setDetail(std::string detail) { write(detail_, std::move(detail), Property::detail); }
void CastModel::setReconnecting(bool reconnecting) { write(reconnecting_, reconnecting, Property::reconnecting); }
void CastModel::setStats(std::string stats) { write(stats_, std::move(stats), Property::stats); }
void CastModel::setTransportStats(std::string text) { write(transportStats_, std::move(text), Property::transportStats); }
void CastModel::setLoading(bool loading) { write(loading_, loading, Property::loading); }
void CastModel::setError(std::optional<std::string> error) { write(error_, std::move(error), Property::error); }

// MARK: - Derived state

bool CastModel::settingsLocked() const { return (busy_ && !streaming_) || stopping_; }

// The pointer leads into one of the two lists and is good only until that list changes, so copy
// what is needed before a call that may deliver a new one. Null means that neither list has the
// TV.
const CastDevice* CastModel::device(const std::string& deviceId) const {
  for (const auto* list : {&publishedDevices_, &discovery_->devices()}) {
    auto found = std::find_if(list->begin(), list->end(), [&](const CastDevice& d) { return d.id == deviceId; });
    if (found != list->end()) return &*found;
  }
  return nullptr;
}

bool CastModel::selectedIsAirPlay() const {
  // A running or stopping AirPlay session answers for itself, so the result holds even when its TV
  // has dropped out of the lists.
  if (liveIsAirPlay_ && (busy_ || stopping_)) return true;
  const CastDevice* selected = device(selectedDevice_);
  return selected != nullptr && selected->kind == CastDevice::Kind::airplay;
}

std::string CastModel::airPlayRefusal() {
  return L("Ce système ne peut pas recopier l’écran sur une TV AirPlay. Une TV Cast, elle, fonctionne.");
}

// The first obstacle found is the one told, so the order is the priority: a running session is
// named before a missing permission, and a missing TV before a missing window. An empty result
// means that a start may be tried.
std::optional<std::string> CastModel::startUnavailableReason() const {
  if (stopping_) return L("La diffusion est en cours d’arrêt.");
  if (busy_) return L("Une diffusion est déjà en cours.");
  if (!permitted_) return L("Autorise l’enregistrement de l’écran pour continuer.");
  if (auto unavailable = chosenTVUnavailable()) return unavailable;
  const auto& listed = discovery_->devices();
  auto chosen = std::find_if(listed.begin(), listed.end(), [&](const CastDevice& d) { return d.id == selectedDevice_; });
  // Said before the press, as the start itself would refuse.
  if (chosen != listed.end() && chosen->kind == CastDevice::Kind::airplay &&
      !AirPlaySession::canMirrorTo(session_.airPlay, chosen->name)) {
    return airPlayRefusal();
  }
  if (loading_) return L("Recherche des écrans et des fenêtres en cours…");
  // Only the source that the mode uses is checked: having no window does not prevent sharing a
  // screen.
  if (mode_ == CastMode::screen &&
      std::none_of(displays_.begin(), displays_.end(),
                   [&](const ShareableDisplay& d) { return d.displayID == selectedDisplay_; })) {
    return L("Choisis un écran disponible à partager.");
  }
  if (mode_ == CastMode::window && std::none_of(windows_.begin(), windows_.end(), [&](const ShareableWindow& w) {
        return w.windowID == selectedWindow_;
      })) {
    return L("Ouvre une fenêtre, puis choisis-la pour la partager.");
  }
  if (mode_ == CastMode::extended && !virtualAvailable_) {
    return L("Le second écran n’est pas disponible sur ce Mac.");
  }
  return std::nullopt;
}

void CastModel::choose(const std::string& deviceId) {
  // The TV of a running AirPlay session cannot change.
  if (liveIsAirPlay_ && (busy_ || stopping_)) return;
  // Set before the selection, so that later lists leave this TV in place. It also lets a lookalike
  // of a known TV be started, which chosenTVUnavailable refuses when the model made the choice.
  userChoseDevice_ = true;
  setSelectedDevice(deviceId);
}

// MARK: - TV selection

void CastModel::devicesDelivered(const std::vector<CastDevice>& devices) {
  // Stored at once, so device() and the 4K lookup see the newest list while its handling still
  // waits.
  publishedDevices_ = devices;
  // While a TV re-resolves, discovery publishes a list without it and then
  // one with it again; handling the in-between list would replace the
  // user's TV. Only the last list of this turn counts.
  if (devicesPending_) return;
  // Three deliveries in one turn post a single handler, which reads the third list. The flag is
  // lowered before handleDevices runs, so a delivery made during the handling posts a new one.
  devicesPending_ = true;
  queue_.post([weak = std::weak_ptr<CastModel*>(self_)] {
    auto self = weak.lock();
    if (!self) return;
    (*self)->devicesPending_ = false;
    (*self)->handleDevices();
  });
}

void CastModel::handleDevices() {
  selectDefaultDevice(publishedDevices_);
  // Needed even when the selection stays the same, because a new list may bring a model name for
  // the chosen TV that an earlier one lacked.
  refreshUltraHD();
}

void CastModel::selectDefaultDevice(const std::vector<CastDevice>& devices) {
  auto selected = std::find_if(devices.begin(), devices.end(),
                               [&](const CastDevice& d) { return d.id == selectedDevice_; });
  // Done before the early returns, so a TV renamed during a session, or chosen by the user, is
  // still known by its latest name.
  if (selected != devices.end()) selectedName_ = selected->name;
  // An empty list changes nothing: the last TV stays selected and can be told absent. A session
  // keeps its TV whatever the list says.
  if (busy_ || stopping_ || devices.empty()) return;
  // The user's own choice stands, listed or not: a start goes to that TV or,
  // while it is away, nowhere.
  if (userChoseDevice_ && !selectedDevice_.empty()) return;
  const auto known = preferences_.knownDeviceNames();
  std::vector<const CastDevice*> candidates;
  for (const CastDevice& device : devices) {
    // Lookalikes of a known TV are no candidates at all, so one cannot be selected here even when
    // it is alone on the network.
    if (!posesAsKnownTV(device, known)) candidates.push_back(&device);
  }
  auto firstCast = std::find_if(candidates.begin(), candidates.end(),
                                [](const CastDevice* d) { return d->kind == CastDevice::Kind::cast; });
  // A TV the user cast to before goes ahead of any other: on a crowded
  // network the others may be listed first, and a start chosen for the user
  // must not go to a stranger's device while the user's own is there.
  auto firstKnown = std::find_if(candidates.begin(), candidates.end(), [&](const CastDevice* d) {
    return d->kind == CastDevice::Kind::cast && preferences_.deviceIdentity(d->id);
  });
  // With an AirPlay TV A, an unknown Cast TV B and a known Cast TV C listed in that order, C is
  // taken. Without C it is B, and A only when no Cast TV is left.
  const CastDevice* preferred = firstKnown != candidates.end() ? *firstKnown
                                : firstCast != candidates.end() ? *firstCast
                                : candidates.empty()            ? nullptr
                                                                : candidates.front();
  if (selected != devices.end() && !posesAsKnownTV(*selected, known)) {
    bool cast = selected->kind == CastDevice::Kind::cast;
    const bool strangerBeforeKnown = firstKnown != candidates.end() && !preferences_.deviceIdentity(selected->id);
    // A listed TV keeps its place unless something better is there. A Cast TV yields only when it
    // is a stranger and a known one is listed; an AirPlay TV yields to any Cast candidate. Known
    // TVs do not replace each other, so the selection does not jump with the order of the list.
    if ((cast && !strangerBeforeKnown) || !preferred || preferred->kind == CastDevice::Kind::airplay) return;
  }
  // Nothing to trust instead: the TV stays chosen, and told absent.
  if (!preferred) return;
  // Marks the choice as the model's own, so a later list may still replace it with a better TV.
  userChoseDevice_ = false;
  setSelectedDevice(preferred->id);
}

bool CastModel::posesAsKnownTV(const CastDevice& device, const std::map<std::string, std::string>& known) const {
  // A device with a stored identity is a known TV itself, so its name is not compared with the
  // others.
  return !preferences_.deviceIdentity(device.id) && lookalike_tvs::posesAsKnownTV(device, known);
}

std::optional<std::string> CastModel::chosenTVUnavailable() const {
  const auto& listed = discovery_->devices();
  auto found = std::find_if(listed.begin(), listed.end(), [&](const CastDevice& d) { return d.id == selectedDevice_; });
  const bool away = found == listed.end();
  // With nothing listed the window shows its search: nothing else stands in.
  if (away && (listed.empty() || selectedDevice_.empty() || selectedName_.empty())) {
    return L("Choisis une TV disponible sur le réseau.");
  }
  // A device posing as a known TV gets a start only from the user's own choice.
  if (away || (!userChoseDevice_ && posesAsKnownTV(*found, preferences_.knownDeviceNames()))) {
    // A TV that is away has no entry to read, so its last seen name is used; a lookalike is told
    // under the name it announces.
    const std::string& name = away ? selectedName_ : found->name;
    // The no-break spaces keep the quotation marks on the same line as the name.
    return L("La TV «\u00a0", name, "\u00a0» n’est plus disponible sur le réseau. Allume-la ou choisis une autre TV.");
  }
  return std::nullopt;
}

std::map<std::string, std::string> CastModel::distinctDeviceNames() const {
  return lookalike_tvs::distinctNames(discovery_->devices(), preferences_.knownDeviceNames());
}

// MARK: - Sources

void CastModel::refreshSources() {
  // One reading at a time, and none beside a session, whose display or window could otherwise be
  // replaced by a new selection.
  if (loading_ || busy_) return;
  setPermitted(screenAccess_.preflight());
  if (!permitted_) return;
  // Raised before the request: startUnavailableReason refuses a start until sourcesRead lowers it,
  // which it does on failure as well as on success.
  setLoading(true);
  listing_.shareableContent([weak = std::weak_ptr<CastModel*>(self_)](std::optional<ShareableContent> content,
                                                                       std::string failure) {
    if (auto self = weak.lock()) (*self)->sourcesRead(std::move(content), failure);
  });
}

void CastModel::sourcesRead(std::optional<ShareableContent> content, const std::string& failure) {
  // A failed reading leaves the earlier displays, windows and selections as they were.
  if (!content) {
    setError(L("Impossible de lire les écrans : ", failure));
    setLoading(false);
    return;
  }
  write(displays_, std::move(content->displays), Property::displays);

  std::vector<ShareableWindow> kept;
  for (ShareableWindow& window : content->windows) {
    // The app does not offer its own windows. A window with no application is kept, and sorts
    // first under an empty name.
    if (window.application && window.application->processID == ownProcessID_) continue;
    if (window.frame.width < kSmallestWindowSide || window.frame.height < kSmallestWindowSide) continue;
    kept.push_back(std::move(window));
  }
  // Plain byte order of UTF-8 names is their code-point order.
  auto name = [](const ShareableWindow& w) -> const std::string& {
    static const std::string none;
    return w.application ? w.application->name : none;
  };
  // Stable, so the windows of one application keep the order in which they were listed.
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const ShareableWindow& a, const ShareableWindow& b) { return name(a) < name(b); });
  write(windows_, std::move(kept), Property::windows);

  if (std::none_of(displays_.begin(), displays_.end(),
                   [&](const ShareableDisplay& d) { return d.displayID == selectedDisplay_; })) {
    // With no display left the selection becomes 0; the list is empty, so a start in screen mode
    // is refused.
    setSelectedDisplay(displays_.empty() ? 0 : displays_.front().displayID);
  }
  if (std::none_of(windows_.begin(), windows_.end(),
                   [&](const ShareableWindow& w) { return w.windowID == selectedWindow_; })) {
    setSelectedWindow(windows_.empty() ? 0 : windows_.front().windowID);
  }
  // Lowered last, so a start stays refused until both selections match the new lists.
  setLoading(false);
}

// MARK: - Profiles and 4K

DeviceProfile CastModel::currentProfile(const std::string& deviceId) {
  DeviceProfile profile;
  // The serial has no counterpart among the settings, so it is carried over; otherwise each save
  // would replace it with an empty one.
  profile.serial = preferences_.profile(deviceId, quality_).serial;
  profile.mode = mode_;
  profile.quality = quality_;
  profile.readability = readability_;
  profile.placement = placement_;
  profile.mainDisplay = useTVAsMain_;
  profile.screens = screenCount_;
  profile.arrangement = tileArrangement_;
  return profile;
}

void CastModel::saveProfile() {
  // loadProfile runs the setters one by one, and each would save. After the first, the stored
  // profile would mix the new TV's mode with the previous TV's other settings.
  if (applyingProfile_ || selectedDevice_.empty()) return;
  preferences_.save(currentProfile(selectedDevice_), selectedDevice_);
}

void CastModel::loadProfile() {
  if (busy_ || selectedDevice_.empty()) return;
  std::optional<DeviceProfile> stored;
  if (auto found = preferences_.profiles().find(selectedDevice_); found != preferences_.profiles().end()) {
    stored = found->second;
  }
  const bool airPlay = selectedIsAirPlay();
  // Must come before the setters below replace mode, screen count and quality. A choice already
  // kept is not overwritten, so going from one AirPlay TV to another still remembers the Cast
  // side.
  if (airPlay) keepCastSide();
  applyingProfile_ = true;
  if (stored) {
    // Window numbers do not outlive a session.
    setMode(stored->mode == CastMode::window ? CastMode::screen : stored->mode);
    setQuality(stored->quality);
    setReadability(stored->readability);
    setPlacement(stored->placement);
    setUseTVAsMain(stored->mainDisplay);
    setScreenCount(stored->screens);
    setTileArrangement(stored->arrangement);
  } else if (!airPlay && castSideBeforeAirPlay_) {
    // Reached on the way from an AirPlay TV to a Cast TV with no profile: it gets what the user
    // had chosen before, not what AirPlay imposed.
    CastSideChoice kept = *castSideBeforeAirPlay_;
    setMode(kept.mode);
    setScreenCount(kept.screenCount);
    setQuality(kept.quality);
  }
  // Covers a stored quality and a kept one alike: a profile saved at 4K opens at fullHD1080 while
  // this TV has no 4K rate.
  if (isAboveFullHD(quality_) && !ultraHDFrameRate_) setQuality(preset("fullHD1080"));
  if (airPlay) {
    // What the AirPlay TV imposes; the Cast side stays kept.
    const DeviceProfile imposed = airPlayProfile(currentProfile(selectedDevice_));
    setMode(imposed.mode);
    setScreenCount(imposed.screens);
    setQuality(imposed.quality);
    applyingProfile_ = false;
  } else {
    applyingProfile_ = false;
    // The kept choice has served once a Cast TV is loaded; the next AirPlay TV records the
    // settings of that moment.
    castSideBeforeAirPlay_.reset();
  }
  // A TV without a profile gets one now. It waits until applyingProfile_ is lowered, since
  // saveProfile does nothing before that.
  if (!stored) saveProfile();
}

void CastModel::refreshUltraHD() {
  std::optional<ReceiverLimits> limits;
  if (!selectedDevice_.empty()) limits = preferences_.receiverLimits(selectedDevice_);
  auto modelIn = [&](const std::vector<CastDevice>& list) -> std::optional<std::string> {
    auto found = std::find_if(list.begin(), list.end(), [&](const CastDevice& d) { return d.id == selectedDevice_; });
    return found != list.end() ? found->model : std::nullopt;
  };
  // The delivered list is asked first, then discovery's own, for a TV that has no model in the
  // first. When neither has one, the text is empty.
  std::string model = modelIn(publishedDevices_).value_or(modelIn(discovery_->devices()).value_or(""));
  auto capacity = UltraHDEncoderProbe::cached(defaults_, systemInfo_);

  std::optional<std::int64_t> rate;
  if (selectedDevice_.empty()) {
    rate = std::nullopt;
  } else if (forceUltraHD_) {
    // Forcing skips the model and the encoder, but a refusal recorded for this TV still leaves it
    // without 4K.
    if (!(limits && limits->refusedUltraHD)) rate = 30;
  } else {
    // An unmeasured encoder counts as 0 frames a second. After a measurement measureEncoder stores
    // the capacity and calls this method again, which then works with the real figure.
    rate = UltraHD::frameRate(limits, model, capacity ? capacity->frameRate : 0);
  }
  setUltraHDFrameRate(rate);

  // The encoder is measured once per machine and system, only for a TV that
  // the fastest encoder would give 4K, never beside a session.
  if (forceUltraHD_ || capacity) return;
  if (!UltraHD::frameRate(limits, model, 60)) return;
  if (encoderProbe_ || busy_ || stopping_ || !measureUltraHDEncoder_) return;
  // The new number tells an older probe that its turn has passed: after each wait measureEncoder
  // compares its own with encoderProbeRun_, which cancelEncoderProbe raises too.
  encoderProbe_ = spawnOwned(measureEncoder(++encoderProbeRun_));
}

DisplayReadability CastModel::readability(DisplayReadability readability, const VideoQuality& from,
                                          const VideoQuality& to, std::int64_t screens) {
  // Two qualities on the same side of full HD keep the text size, and so do several screens,
  // whatever the change.
  if (screens != 1 || isAboveFullHD(from) == isAboveFullHD(to)) return readability;
  // From a width of 1920 to one of 3840, 100 percent becomes 100 * 3840 / 1920 = 200, and the way
  // back gives 100 again. Multiplying first matters with whole numbers, as 1920 / 3840 alone would
  // be 0. The lower bound of 1 avoids a division by zero.
  return DisplayReadability(readability.percent() * to.width / std::max<std::int64_t>(from.width, 1));
}

}  // namespace pelorin
