/*
 * Runs a cast as a loop of observation and correction. Each tick reads the online displays, looks
 * for the TV and derives its link; a new link or display change starts a settle operation that
 * ends in send, while an unchanged tick reports the link, places the window and routes the sound.
 * The display plans come from AirPlay and are applied through the shared arrangement. Teardown
 * starts with halt, since a running loop could ask again for the mirroring that the stop plan
 * undoes; the restoring steps then work from freshly read displays and the state recorded at the
 * start.
 */
#include "airplay/airplay_session.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "base/utf8_text.h"
#include "base/log.h"
#include "base/localized.h"
#include "displays/display_events.h"

namespace pelorin {

namespace {

using namespace std::chrono_literals;
using ArrangementError = DisplayArrangement::ArrangementError;

constexpr base::Duration kTick = 500ms;
// Six quiet readings 50 ms apart make 300 ms the shortest normal wait for the displays to settle.
constexpr base::Duration kSettleStep = 50ms;
constexpr int kSettleReadings = 60;
constexpr int kQuietReadings = 6;
constexpr base::Duration kMirrorGrace = 2s;
constexpr base::Duration kExtendedStable = 1s;
// How long routeSound keeps looking for the TV's sound output, which need not be listed yet when
// the display appears.
constexpr base::Duration kRouteWindow = 10s;
// An unwanted switch to an AirPlay output is undone only this soon after the TV's arrival; a later
// one is left alone.
constexpr base::Duration kUndoWindow = 3s;
constexpr base::Duration kFakeDelay = 3s;
constexpr int kFakePolls = 30;
constexpr base::Duration kFakePollStep = 100ms;
// 80 polls of 50 ms give the removed displays up to about 4 s to disappear.
constexpr int kRestorePolls = 80;
constexpr base::Duration kRestorePollStep = 50ms;

constexpr std::uint32_t kFakeSerial = 0x46414B45;  // 'FAKE'
constexpr std::uint32_t kAirPlayModel = 0x61697270;  // 'airp'
const char* const kLabIdentity = "app.pelorin.mac.lab";

std::int64_t endCount() {
  auto& events = DisplayEvents::shared();
  std::lock_guard guard(events.lock);
  return events.endCount;
}

bool reconfigurationOpen() {
  auto& events = DisplayEvents::shared();
  std::lock_guard guard(events.lock);
  return events.open;
}

void logLine(const std::string& text) { base::log("Orvanta AirPlay : " + text); }

// The result points into the list passed in, so that list must outlive it. Callers keep the list
// in a local variable rather than passing a temporary.
const AirPlayDisplay* find(const AirPlay::DisplayList& displays, std::uint32_t id) {
  auto it = std::find_if(displays.begin(), displays.end(), [&](const AirPlayDisplay& d) { return d.id == id; });
  return it == displays.end() ? nullptr : &*it;
}

// Spaces and tabs trimmed, lower case; empty for text that is not UTF-8.
std::string normalisedName(const std::string& name) {
  auto decoded = utf8::decode(name);
  if (!decoded) return {};
  auto kept = utf8::trimmed(std::u32string_view(*decoded), utf8::isSpace);
  return utf8::lowercased(utf8::encode(kept));
}

}  // namespace

std::string defaultText(const ArrangementError& error) {
  switch (error.kind()) {
    case ArrangementError::Kind::configuration:
      return "configuration(" + std::to_string(error.code()) + ")";
    case ArrangementError::Kind::unavailable:
      return "unavailable";
    case ArrangementError::Kind::topologyChanged:
      return "topologyChanged";
    case ArrangementError::Kind::mirrored:
      return "mirrored";
  }
  // Reached only by a kind outside the cases above. With no default label in the switch, compilers
  // can still warn when a new kind is added.
  return "unknown";
}

// --- Creation ---

AirPlaySession::AirPlaySession(Services services, std::uint32_t canvas, std::vector<AirPlay::WorkScreen> work,
                               std::shared_ptr<AirPlayArrangement> arrangement, std::string expectedName,
                               AirPlay::DisplaySet presentBefore, bool soundOnTV)
    : services_(std::move(services)),
      queue_(*services_.queue),
      presenter_(std::make_shared<CanvasPresenter>(*services_.canvas)),
      soundOnTV_(soundOnTV),
      canvas_(canvas),
      work_(std::move(work)),
      arrangement_(std::move(arrangement)),
      expectedName_(std::move(expectedName)),
      presentBefore_(std::move(presentBefore)),
      target_(canvas) {
  // A supplied maker takes precedence over the pointer source. With neither, pointer_ stays null
  // and each use of it is skipped.
  if (services_.makeGuard) {
    pointer_ = services_.makeGuard();
  } else if (services_.pointer) {
    pointer_ = std::make_unique<AirPlayPointerGuard>(services_.pointer);
  }
  for (const auto& w : work_) ours_.insert(w.id);
  ours_.insert(canvas_);
}

std::shared_ptr<AirPlaySession> AirPlaySession::make(Services services, std::uint32_t canvas,
                                                     std::vector<AirPlay::WorkScreen> work,
                                                     std::shared_ptr<AirPlayArrangement> arrangement,
                                                     std::string expectedName, AirPlay::DisplaySet presentBefore,
                                                     bool soundOnTV) {
  // The constructor is private, so std::make_shared can't reach it. start is a separate step
  // because weak_from_this gives an empty pointer until a shared_ptr owns the object.
  std::shared_ptr<AirPlaySession> session(new AirPlaySession(std::move(services), canvas, std::move(work),
                                                             std::move(arrangement), std::move(expectedName),
                                                             std::move(presentBefore), soundOnTV));
  session->start();
  return session;
}

void AirPlaySession::start() {
  const std::weak_ptr<AirPlaySession> weak = weak_from_this();

  // The main display is chosen in order of preference: the one the arrangement recorded, then the
  // one AirPlay::macMain picks given our own displays, then whichever display is flagged main. If
  // all three fail, macMain_ stays 0.
  if (auto main = arrangement_->macMain()) {
    macMain_ = *main;
  } else {
    const auto displays = onlineDisplays();
    if (auto found = AirPlay::macMain(displays, ours_)) {
      macMain_ = *found;
    } else {
      auto main = std::find_if(displays.begin(), displays.end(), [](const AirPlayDisplay& d) { return d.main; });
      if (main != displays.end()) macMain_ = main->id;
    }
  }

  // Read before the listener and the timer exist, so this is the output in use before the session.
  // Undoing a switch and restoring the sound both return to it; if it is absent, neither does
  // anything.
  originalOutput_ = defaultOutput();

  window_ = services_.canvas->makeWindow(AirPlay::canvasSize.width, AirPlay::canvasSize.height, presenter_->layer());
  if (window_) {
    window_->setScreenChangeHandler([weak] {
      if (auto self = weak.lock()) self->screenChanged();
    });
    observingScreen_ = true;
  }

  // The capture queue calls this; the news crosses to the main queue.
  base::MainQueue* queue = &queue_;
  presenter_->setOnFirstPicture([weak, queue] {
    // Only the posted task locks the weak pointer. The capture queue therefore never holds a
    // strong reference, and can't end up destroying the session on its own thread.
    queue->post([weak] {
      auto self = weak.lock();
      if (!self) return;
      self->pictureArrived_ = true;
      self->reportPresented();
    });
  });

  listenToOutput();
  if (pointer_) pointer_->start();

  timer_ = queue_.repeating(kTick, [weak] {
    if (auto self = weak.lock()) self->tick();
  });

  if (fakeTVAllowed(services_.bundleIdentifier, services_.fakeSwitch) && expectedName_ == kFakeTVName) {
    startFakeTV();
  }
}

AirPlaySession::~AirPlaySession() {
  // Covers a session that was never halted. halt clears timer_ and outputListener_, so neither is
  // released a second time here.
  if (timer_ != 0) queue_.cancel(timer_);
  if (outputListener_ && services_.audio) services_.audio->removeListener(*outputListener_);
  if (window_) window_->setScreenChangeHandler(nullptr);
  if (fakeTask_) fakeTask_.cancel();
}

AirPlay::DisplayList AirPlaySession::onlineDisplays() const {
  return AirPlayArrangement::onlineDisplays(*services_.displays);
}

base::TimePoint AirPlaySession::now() const { return queue_.now(); }

// --- The watch loop ---

void AirPlaySession::tick() {
  // While a settle operation is pending, ticks do nothing at all: neither the window nor the sound
  // is touched until the displays have calmed down.
  if (halted_ || arranging_) return;
  const std::int64_t changes = endCount();
  const auto displays = onlineDisplays();
  findTV(displays);
  const AirPlayLink link = AirPlay::link(tv_, displays, canvas_);
  // Done before the early return below, so the guard also gets the new displays and link on the
  // tick that starts a settle.
  if (pointer_) guardPointer(*pointer_, displays, canvas_, tv_, link, changes);

  // The count is the one read before the displays, so a change that ends during the settle differs
  // from it and starts another round on the next tick. The same goes for changes that send causes;
  // the rounds stop once the count and the link hold still.
  if (link != seenLink_ || changes != seenChanges_) {
    seenLink_ = link;
    seenChanges_ = changes;
    arranging_ = true;
    base::spawn(queue_, settleAndSend(), std::weak_ptr<const void>(weak_from_this()));
    return;
  }
  classify(link, displays);
  placeWindow();
  routeSound();
}

base::Task<void> AirPlaySession::settleAndSend() {
  // Spawned with the session as owner: dropped unrun once the session is gone.
  co_await waitForQuietDisplays();
  // Cleared before send, which may throw: left set, it would stop the watch loop for good. The
  // displays are read again below because the tick's list predates the wait.
  arranging_ = false;
  if (halted_) co_return;
  try {
    send(onlineDisplays(), {});
  } catch (const ArrangementError& error) {
    logLine(L("disposition refusée par macOS (", defaultText(error), ")"));
  }
}

base::Task<bool> AirPlaySession::waitForQuietDisplays() {
  bool cancelled = false;
  std::int64_t last = endCount();
  int quiet = 0;
  for (int reading = 0; reading < kSettleReadings; ++reading) {
    if (!cancelled) {
      try {
        co_await base::sleep(kSettleStep);
      } catch (const base::TaskCancelled&) {
        cancelled = true;
      }
    }
    const std::int64_t current = endCount();
    // The two tests complement each other: the count reveals a change that began and ended between
    // readings, the open flag one still in progress. Either restarts the run of quiet readings.
    if (current != last || reconfigurationOpen()) {
      quiet = 0;
    } else if (quiet == kQuietReadings - 1) {
      break;
    } else {
      ++quiet;
    }
    last = current;
  }
  co_return cancelled;
}

void AirPlaySession::applyLive(std::vector<AirPlay::WorkScreen> work,
                               const std::map<std::uint32_t, platform::DisplayMode>& modes) {
  work_ = std::move(work);
  send(onlineDisplays(), modes);
}

void AirPlaySession::send(const AirPlay::DisplayList& displays,
                          const std::map<std::uint32_t, platform::DisplayMode>& modes) {
  findTV(displays);
  const AirPlayLink link = AirPlay::link(tv_, displays, canvas_);
  // A TV already mirroring the canvas counts as tried, so if the user later changes the link, the
  // session does not force mirroring back on that same TV.
  if (link == AirPlayLink::mirroringCanvas) triedMirror_ = true;
  const bool wantMirror = tv_.has_value() && !triedMirror_;
  AirPlay::Plan plan = AirPlay::plan(displays, arrangement_->macBefore(), macMain_, work_, canvas_, tv_, link,
                                     wantMirror);
  if (plan.empty() && modes.empty()) {
    // Forgetting the last plan once nothing is left to do lets the same plan be applied again if
    // the displays drift later.
    lastPlan_.reset();
    return;
  }
  // Explicit modes bypass this check, so applyLive reaches configure even when the plan itself is
  // unchanged.
  if (modes.empty() && lastPlan_ == plan) return;
  // Stored first: a plan the system refuses is not tried again until it changes.
  lastPlan_ = plan;
  const bool changed = arrangement_->configure(plan, modes, platform::ConfigureOption::forAppOnly);
  if (plan.mirror) {
    triedMirror_ = true;
    // The grace period in classify starts only if the configuration really changed something;
    // otherwise there is no transition to wait for.
    if (changed) mirrorAsked_ = now();
  }
}

void AirPlaySession::findTV(const AirPlay::DisplayList& displays) {
  // A known TV is kept for as long as its id stays online, with no new search. When it goes,
  // everything learned about it is dropped, so its return counts as a new arrival with one fresh
  // mirroring attempt.
  if (tv_ && find(displays, *tv_)) return;
  if (tv_) {
    tv_.reset();
    tvName_.reset();
    tvArrived_.reset();
    mirrorAsked_.reset();
    lastPlan_.reset();
    extended_.reset();
    routeUntil_.reset();
    triedMirror_ = false;
  }
  auto candidate = AirPlay::tv(displays, ours_, presentBefore_, expectedName_);
  if (!candidate) return;
  tv_ = candidate;
  tvArrived_ = now();
  triedMirror_ = false;
  lastPlan_.reset();
  const AirPlayDisplay* display = find(displays, *candidate);
  tvName_ = display ? display->name : std::nullopt;
  routeUntil_ = now() + kRouteWindow;
  // The system may have switched the sound before the display was seen. outputChanged ignores such
  // news while tvArrived_ is unset, so it is called again now that the time is known.
  outputChanged();
}

void AirPlaySession::classify(AirPlayLink link, const AirPlay::DisplayList& displays) {
  if (mirrorAsked_) {
    if (link == AirPlayLink::mirroringCanvas) {
      mirrorAsked_.reset();
    } else if (now() - *mirrorAsked_ < kMirrorGrace) {
      // For up to 2 s after a mirroring request, other links are treated as transitional and not
      // reported. link_ keeps its old value meanwhile, so placeWindow doesn't chase a passing
      // state.
      return;
    } else {
      mirrorAsked_.reset();
    }
  }
  const AirPlayDisplay* tvDisplay = tv_ ? find(displays, *tv_) : nullptr;
  if (link == AirPlayLink::extended && tvDisplay) {
    // Any change of bounds restarts the clock, so the time measured is how long the TV has stayed
    // extended in one place.
    if (!extended_ || extended_->bounds != tvDisplay->bounds) extended_ = Extended{tvDisplay->bounds, now()};
  } else {
    extended_.reset();
  }
  if (link != link_) {
    link_ = link;
    if (onLink) onLink(link, tvName_);
  }
}

void AirPlaySession::placeWindow() {
  std::uint32_t id = canvas_;
  // The window moves to the TV only after 1 s of stable extension. With ticks 0.5 s apart, bounds
  // first seen at 10.0 s fail the test at 10.5 s and pass at 11.0 s. In every other case the
  // canvas is the target.
  if (link_ == AirPlayLink::extended && extended_ && now() - extended_->since >= kExtendedStable && tv_) id = *tv_;
  // Set before the window is moved, because screenChanged compares the window's display with it
  // and would otherwise judge the move by the old target.
  target_ = id;
  if (!window_) return;
  auto screen = services_.canvas->screenFrame(id);
  if (!screen) {
    // The target has no frame for now, so the window is hidden rather than left elsewhere.
    // Clearing shownOn_ makes a later tick place it again once the frame is back.
    if (shownOn_) {
      window_->orderOut();
      shownOn_.reset();
    }
    return;
  }
  if (!shownOn_ || *shownOn_ != target_ || window_->frame() != *screen) {
    window_->setFrame(*screen);
    window_->orderFront();
    shownOn_ = target_;
    reportPresented();
  }
}

void AirPlaySession::screenChanged() {
  if (!shownOn_ || !window_) return;
  auto current = window_->currentDisplay();
  // The window has landed on a display other than its target, so it is hidden at once. It comes
  // back through placeWindow, on the next tick that gets that far.
  if (!current || *current != target_) {
    window_->orderOut();
    shownOn_.reset();
  }
}

void AirPlaySession::reportPresented() {
  // Called both when the first picture arrives and when the window is placed, in either order; the
  // later of the two passes this test.
  if (halted_ || !pictureArrived_ || !shownOn_ || presentedReported_) return;
  presentedReported_ = true;
  if (onPresented) onPresented();
}

// --- Stop and restore ---

void AirPlaySession::halt() {
  if (halted_) return;
  // Set first, because operations already suspended can't be taken back: settleAndSend and fakeTV
  // check this flag when they resume and leave without touching the displays.
  halted_ = true;
  if (timer_ != 0) queue_.cancel(timer_);
  timer_ = 0;
  if (pointer_) pointer_->stop();
  if (fakeTask_) fakeTask_.cancel();
  fakeTask_ = {};
  if (observingScreen_ && window_) window_->setScreenChangeHandler(nullptr);
  observingScreen_ = false;
  if (outputListener_ && services_.audio) services_.audio->removeListener(*outputListener_);
  outputListener_.reset();
  onLink = nullptr;
  onPresented = nullptr;
}

AirPlay::Plan AirPlaySession::stopPlan() {
  const auto displays = onlineDisplays();
  std::optional<std::uint32_t> tv;
  // Prefers the TV already known and searches again only if it is offline or was never found. The
  // result stays local: tv_ is not updated, so this can be called repeatedly during teardown.
  if (tv_ && find(displays, *tv_)) {
    tv = tv_;
  } else {
    tv = AirPlay::tv(displays, ours_, presentBefore_, expectedName_);
  }
  std::uint32_t main = macMain_;
  if (!find(displays, macMain_)) main = AirPlay::macMain(displays, ours_).value_or(macMain_);
  return AirPlay::stopPlan(displays, main, canvas_, tv);
}

base::Task<void> AirPlaySession::stopTransaction() {
  // With nothing to undo, the waits are skipped altogether.
  if (stopPlan().empty()) co_return;
  co_await waitForQuietDisplays();
  try {
    // The plan is computed anew after the wait, since the displays may have changed during it. The
    // wait's cancelled result is ignored on purpose here: a cancelled operation still undoes the
    // mirroring.
    arrangement_->configure(stopPlan(), {}, platform::ConfigureOption::forSession);
  } catch (const ArrangementError& error) {
    logLine(L("arrêt refusé par macOS (", defaultText(error), ")"));
    co_return;
  }
  co_await waitForQuietDisplays();
  const AirPlay::Plan left = stopPlan();
  if (left.empty()) co_return;
  logLine("arrêt incomplet, nouvel essai");
  try {
    arrangement_->configure(left, {}, platform::ConfigureOption::forSession);
  } catch (const ArrangementError&) {
    // No third attempt, and nothing more to say.
  }
}

void AirPlaySession::closeWindow() {
  if (!window_) return;
  window_->orderOut();
  shownOn_.reset();
  presenter_->layer()->flushRemovingImage();
  window_->close();
}

void AirPlaySession::removeFakeTV() {
  if (fakeTask_) fakeTask_.cancel();
  fakeTask_ = {};
  if (fakeTV_) pn_virtual_display_destroy(fakeTV_);
  // fakeTVID_ is kept, because restoreMacPlaces needs the id to tell when the display has really
  // gone.
  fakeTV_ = nullptr;
}

base::Task<void> AirPlaySession::restoreMacPlaces() {
  AirPlay::DisplaySet gone = ours_;
  if (fakeTVID_) gone.insert(*fakeTVID_);
  const auto anyOnline = [&gone](const AirPlay::DisplayList& displays) {
    return std::any_of(displays.begin(), displays.end(), [&](const AirPlayDisplay& d) { return gone.contains(d.id); });
  };
  for (int poll = 0; poll < kRestorePolls; ++poll) {
    // Once the displays are gone the remaining polls no longer sleep, so the loop ends almost
    // immediately.
    if (anyOnline(onlineDisplays())) co_await base::sleep(kRestorePollStep);
  }
  co_await waitForQuietDisplays();

  const auto displays = onlineDisplays();
  // Checked again after the quiet wait: recorded places are not applied while one of our displays
  // still takes part in the layout.
  if (anyOnline(displays)) co_return;
  const auto macs = AirPlay::macScreens(displays);
  const auto& before = arrangement_->macBefore();
  std::set<std::uint32_t> macIDs, beforeIDs;
  for (const auto& d : macs) macIDs.insert(d.id);
  for (const auto& [id, rect] : before) beforeIDs.insert(id);
  // The ids must match exactly. If a display was plugged in or removed during the cast, the
  // recorded layout no longer describes this set, and the current one is left as it is.
  if (macIDs != beforeIDs) co_return;

  AirPlay::Plan plan;
  // Mirroring may have given a display another mode (X11 sizes a copy like
  // its master): its own comes back with its place.
  std::map<std::uint32_t, platform::DisplayMode> modes;
  const auto& modesBefore = arrangement_->macModesBefore();
  for (const auto& d : macs) {
    // An inactive display or one copying another is skipped, as it has no independent place to
    // restore.
    if (!d.active || d.mirrorsID != 0) continue;
    auto recorded = before.find(d.id);
    if (recorded == before.end()) continue;
    // Only displaced displays enter the plan: one recorded at (1920, 0) and now at (0, 0) gets
    // (1920, 0) back, while one still in place gets no entry.
    if (recorded->second.origin() != d.bounds.origin()) plan.origins[d.id] = recorded->second.origin();
    if (auto mode = modesBefore.find(d.id); mode != modesBefore.end()) modes.emplace(d.id, mode->second);
  }
  // modes holds every recorded mode, changed or not, so this decides whether any work is needed. A
  // display whose current mode can't be read counts as different; an empty map counts as the same.
  const bool sameModes = std::all_of(modes.begin(), modes.end(), [this](const auto& entry) {
    const auto now = services_.displays->currentMode(entry.first);
    return now && now->width == entry.second.width && now->height == entry.second.height &&
           now->pixelWidth == entry.second.pixelWidth && now->pixelHeight == entry.second.pixelHeight;
  });
  if (plan.origins.empty() && sameModes) co_return;
  auto main = std::find_if(macs.begin(), macs.end(), [&](const AirPlayDisplay& d) {
    return d.id == macMain_ && d.active && d.mirrorsID == 0;
  });
  // Pins the main display to the origin, replacing any recorded place entered above, so the others
  // are laid out around it.
  if (main != macs.end()) plan.origins[macMain_] = Point{0, 0};
  try {
    arrangement_->configure(plan, modes, platform::ConfigureOption::forAppOnly);
  } catch (const ArrangementError& error) {
    logLine(L("places du Mac non rétablies (", defaultText(error), ")"));
  }
}

// --- The lab fake TV ---

bool AirPlaySession::canMirrorTo(const Services& services, const std::string& tvName) {
  return services.simulatedReceiver ||
         (fakeTVAllowed(services.bundleIdentifier, services.fakeSwitch) && tvName == kFakeTVName);
}

bool AirPlaySession::fakeTVAllowed(const std::optional<std::string>& bundleIdentifier,
                                   const std::optional<std::string>& fakeSwitch) {
  // An absent identity or switch compares unequal to any text, so both must be present and match
  // exactly.
  return bundleIdentifier == kLabIdentity && fakeSwitch == "1";
}

void AirPlaySession::startFakeTV() { fakeTask_ = base::spawn(queue_, fakeTV(weak_from_this())); }

// Static, and given a weak pointer, so the opening delay doesn't keep the session alive. The
// parameter is taken by value because it must survive the suspension inside the coroutine.
base::Task<void> AirPlaySession::fakeTV(std::weak_ptr<AirPlaySession> weak) {
  bool cancelled = false;
  try {
    co_await base::sleep(kFakeDelay);
  } catch (const base::TaskCancelled&) {
    cancelled = true;
  }
  // From here the operation keeps the session until it ends.
  const auto self = weak.lock();
  if (!self || self->halted_ || cancelled) co_return;

  std::uint32_t id = 0;
  pn_virtual_display* handle =
      pn_virtual_display_create_plain(static_cast<std::uint32_t>(AirPlay::canvasSize.width),
                                      static_cast<std::uint32_t>(AirPlay::canvasSize.height), kFakeSerial,
                                      AirPlay::airPlayVendor, kAirPlayModel, kFakeTVName, &id);
  if (!handle) {
    logLine("fausse TV non créée");
    co_return;
  }
  // Stored as soon as it exists, because the exits below don't destroy the display: removeFakeTV
  // does, through this handle.
  self->fakeTV_ = handle;
  self->fakeTVID_ = id;

  for (int poll = 0; poll < kFakePolls && !cancelled; ++poll) {
    const auto displays = self->onlineDisplays();
    const AirPlayDisplay* fake = find(displays, id);
    // An active display needs no more sleeping, so the remaining polls pass at once. One that
    // never becomes active is waited for up to 30 * 100 ms = 3 s, and the operation then goes on
    // anyway.
    if (fake && fake->active) continue;
    try {
      co_await base::sleep(kFakePollStep);
    } catch (const base::TaskCancelled&) {
      cancelled = true;
    }
  }
  if (!cancelled) cancelled = co_await waitForQuietDisplays();
  if (self->halted_ || cancelled) co_return;

  const auto displays = self->onlineDisplays();
  std::uint32_t mac = self->macMain_;
  auto builtin = std::find_if(displays.begin(), displays.end(), [](const AirPlayDisplay& d) { return d.builtin; });
  // A built-in screen is preferred to the main display for the mirror pair; without one, macMain_
  // stands.
  if (builtin != displays.end()) mac = builtin->id;
  AirPlay::Plan plan;
  plan.mirror = AirPlay::Mirror{mac, id};
  plan.origins[id] = Point{0, 0};
  try {
    self->arrangement_->configure(plan, {}, platform::ConfigureOption::forAppOnly);
  } catch (const ArrangementError& error) {
    logLine("fausse TV non placée (" + defaultText(error) + ")");
  }
}

// --- Sound routing ---

std::optional<audio::DeviceId> AirPlaySession::defaultOutput() const {
  if (!services_.audio) return std::nullopt;
  auto device = services_.audio->defaultOutput();
  // Device id 0 is treated as no device, so callers have a single absent case to test.
  if (!device || *device == 0) return std::nullopt;
  return device;
}

bool AirPlaySession::isAirPlayOutput(audio::DeviceId device) const {
  if (!services_.audio) return false;
  for (const auto& output : services_.audio->outputs()) {
    if (output.id == device) return output.airPlay;
  }
  return false;
}

std::optional<audio::DeviceId> AirPlaySession::airPlayOutput(audio::AudioSystem& audio,
                                                              const std::vector<std::string>& names) {
  std::vector<std::string> wanted;
  for (const auto& name : names) {
    auto n = normalisedName(name);
    // Names that normalise to nothing are dropped on both sides; otherwise two unreadable names
    // would match each other.
    if (!n.empty()) wanted.push_back(std::move(n));
  }
  if (wanted.empty()) return std::nullopt;
  std::vector<std::pair<audio::DeviceId, std::string>> candidates;
  for (const auto& output : audio.outputs()) {
    if (!output.airPlay || output.outputStreams <= 0) continue;
    auto n = normalisedName(output.name);
    if (!n.empty()) candidates.emplace_back(output.id, std::move(n));
  }
  // Exact names only: the expected name first, then the display's.
  for (const auto& name : wanted) {
    for (const auto& [id, candidate] : candidates) {
      if (candidate == name) return id;
    }
  }
  return std::nullopt;
}

void AirPlaySession::listenToOutput() {
  if (!services_.audio) return;
  const std::weak_ptr<AirPlaySession> weak = weak_from_this();
  base::MainQueue* queue = &queue_;
  // The listener's work is posted to the main queue, so outputChanged runs on the same thread as
  // the rest of the session.
  outputListener_ = services_.audio->listenDefaultOutput([queue](audio::AudioSystem::Task task) { queue->post(std::move(task)); },
                                                         [weak] {
                                                           if (auto self = weak.lock()) self->outputChanged();
                                                         });
}

void AirPlaySession::routeSound() {
  if (!soundOnTV_ || !tv_ || !routeUntil_ || !services_.audio) return;
  if (now() >= *routeUntil_) {
    routeUntil_.reset();
    return;
  }
  std::vector<std::string> names{expectedName_};
  if (tvName_) names.push_back(*tvName_);
  auto device = airPlayOutput(*services_.audio, names);
  if (!device) return;
  // Routing is attempted once per window: closing it before the switch means a different output
  // chosen by the user afterwards is not overridden by the next tick.
  routeUntil_.reset();
  auto current = defaultOutput();
  if (current && *current == *device) return;
  // Set only when the session itself made the switch; restoreSound relies on it to know that the
  // change is its own to undo.
  if (services_.audio->setDefaultOutput(*device)) routedToTV_ = true;
}

void AirPlaySession::outputChanged() {
  if (halted_ || !tvArrived_ || !originalOutput_) return;
  auto current = defaultOutput();
  // This also ends the cycle when the switch below triggers the listener again: by then the
  // original output is current.
  if (!current || *current == *originalOutput_) return;
  const bool airPlay = isAirPlayOutput(*current);
  const auto since = now() - *tvArrived_;
  if (!soundOnTV_ && airPlay && since >= base::Duration::zero() && since <= kUndoWindow) {
    services_.audio->setDefaultOutput(*originalOutput_);
  }
}

// Meant to follow setSoundOnTV, which only stores the choice. Turning it on opens a new 10 s
// window and tries at once; turning it off goes back to the original output, but only from an
// AirPlay one.
void AirPlaySession::soundChanged() {
  if (halted_) return;
  if (soundOnTV_) {
    if (tv_) {
      routeUntil_ = now() + kRouteWindow;
    } else {
      routeUntil_.reset();
    }
    routeSound();
    return;
  }
  routeUntil_.reset();
  auto current = defaultOutput();
  if (!originalOutput_ || !current || *current == *originalOutput_) return;
  if (isAirPlayOutput(*current) && services_.audio->setDefaultOutput(*originalOutput_)) routedToTV_ = false;
}

void AirPlaySession::restoreSound() {
  auto current = defaultOutput();
  if (!originalOutput_ || !current || *current == *originalOutput_) return;
  // Without a switch of its own, the session restores only a move from a non-AirPlay output to an
  // AirPlay one. Any other change is taken as the user's choice and kept.
  if (!routedToTV_ && !(isAirPlayOutput(*current) && !isAirPlayOutput(*originalOutput_))) return;
  services_.audio->setDefaultOutput(*originalOutput_);
}

}  // namespace pelorin
