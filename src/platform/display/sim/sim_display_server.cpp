/*
 * Plays a display system in memory: one mutex-guarded list of displays that both the client calls
 * and the test's own plug, move and mirror calls work on. An edit of that list takes the lock,
 * copies the display infos, makes its change and ends in State::changed(), which restores the
 * layout rules, works out the notices from the two lists and sends them once the lock is released.
 * Transactions only record their calls and apply them together in complete(). Configurations and
 * virtual displays share the state by shared_ptr, so they keep working after the server object is
 * gone.
 */
#include "platform/display/sim/sim_display_server.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace pelorin::platform {

namespace {

// descriptor and settings are filled by SimVirtualDisplay::applySettings(); a display plugged in
// with addDisplay() leaves both empty.
struct SimDisplay {
  DisplayInfo info;
  std::vector<DisplayMode> modes;
  std::optional<VirtualDisplayDescriptor> descriptor;
  std::optional<VirtualDisplaySettings> settings;
};

// Ids follow the list order from 1 and replace whatever the caller put there: two modes become 1
// and 2.
std::vector<DisplayMode> numbered(std::vector<DisplayMode> modes) {
  for (std::size_t i = 0; i < modes.size(); ++i) modes[i].id = i + 1;
  return modes;
}

// Each size gives one mode, or two with HiDPI. 1280x800 becomes id 1 with 2560x1600 pixels and id
// 2 with 1280x800 pixels, both 1280x800 points. The denser one comes first because applySettings()
// makes the front mode current.
std::vector<DisplayMode> virtualModes(const VirtualDisplaySettings& settings) {
  std::vector<DisplayMode> modes;
  for (const auto& wanted : settings.modes) {
    std::int64_t w = wanted.width, h = wanted.height;
    if (settings.hiDPI) {
      modes.push_back({0, w, h, 2 * w, 2 * h, wanted.refreshRate});
      modes.push_back({0, w, h, w, h, wanted.refreshRate});  // one pixel per point duplicate
    } else {
      modes.push_back({0, w, h, w, h, wanted.refreshRate});
    }
  }
  return numbered(std::move(modes));
}

}  // namespace

// Held by the server, its configurations and its virtual displays alike. Apart from the queue set
// in the constructor, the fields are read and written with the mutex held.
struct SimDisplayServer::State {
  mutable std::mutex mutex;
  base::MainQueue* queue = nullptr;
  std::vector<SimDisplay> displays;  // online displays in list order
  // Numbers are not reused, and createVirtualDisplay() takes one even if that display never comes
  // online.
  DisplayId nextId = 1;
  // When false, the list, info and mode reads answer nullopt, while transactions and the
  // system-side calls go on working.
  bool listReadable = true;
  bool virtualAvailable = true;
  bool newVirtualMain = false;
  // Each is used up by the first call that meets it, through std::exchange, so one setting fails
  // one call.
  std::optional<DisplayError> failBegin, failConfigure, failComplete;
  bool failApply = false;
  std::optional<std::size_t> virtualLimit;
  // Called by complete() with the mutex held, so it must not call back into the server: the mutex
  // is not recursive.
  std::function<DisplayPoint(DisplayId, DisplayPoint)> placement;
  // Holds only what complete() applied; moves made from the system's side are not recorded.
  std::vector<std::vector<SimConfigureCall>> transactions;

  // Needs the lock. The pointer goes into the vector, so adding or removing a display ends its
  // validity.
  SimDisplay* find(DisplayId id) {
    for (auto& d : displays) {
      if (d.info.id == id) return &d;
    }
    return nullptr;
  }
  const SimDisplay* find(DisplayId id) const { return const_cast<State*>(this)->find(id); }

  // A copy by value, taken before a change so that changed() can compare it with the list
  // afterwards.
  std::vector<DisplayInfo> infos() const {
    std::vector<DisplayInfo> list;
    for (const auto& d : displays) list.push_back(d.info);
    return list;
  }

  // Keeps the invariants the system keeps: the main display at (0, 0), mirror
  // copies on their master, mirror-set flags.
  void normalize() {
    SimDisplay* main = nullptr;
    for (auto& d : displays) {
      if (d.info.main) main = &d;
    }
    // Happens for instance when removeDisplay() took the main display: the first one left inherits
    // the role.
    if (!main && !displays.empty()) {
      main = &displays.front();
      main->info.main = true;
    }
    // Cleared for all before the next loop sets them again, so a display that left its set loses
    // the flag, and so does a master without copies.
    for (auto& d : displays) d.info.inMirrorSet = false;
    for (auto& d : displays) {
      if (d.info.mirrorsId == 0) continue;
      SimDisplay* master = find(d.info.mirrorsId);
      // A master that was unplugged, or is the display itself, ends the mirroring instead of
      // leaving a dangling id.
      if (!master || master == &d) {
        d.info.mirrorsId = 0;
        continue;
      }
      // Only the origin is taken over; the copy keeps the size of its own mode.
      d.info.bounds.x = master->info.bounds.x;
      d.info.bounds.y = master->info.bounds.y;
      d.info.inMirrorSet = true;
      master->info.inMirrorSet = true;
    }
    if (main) {
      // Copied first because the loop also shifts the main display itself. With the main at (1920,
      // 0) and another at (0, 0), they end at (0, 0) and (-1920, 0).
      double dx = main->info.bounds.x, dy = main->info.bounds.y;
      for (auto& d : displays) {
        d.info.bounds.x -= dx;
        d.info.bounds.y -= dy;
      }
    }
  }

  // Bounds count points, not pixels: a 1280x800 mode with 2560x1600 pixels gives bounds of
  // 1280x800. The origin stays as it is.
  void setMode(SimDisplay& d, const DisplayMode& mode) {
    d.info.mode = mode;
    d.info.bounds.width = static_cast<double>(mode.width);
    d.info.bounds.height = static_cast<double>(mode.height);
  }

  // Called with the lock held after a change; sends the notices outside it.
  void changed(std::unique_lock<std::mutex>& lock, const std::vector<DisplayInfo>& before) {
    // Runs before the comparison, so displays shifted only by the new origin are reported too.
    normalize();
    deliver(lock, reconfigurationNotices(before, infos()));
  }

  // The lock is released when this returns, even with nothing to send, so callers must not touch
  // the state afterwards.
  void deliver(std::unique_lock<std::mutex>& lock, std::vector<DisplayNotice> notices) {
    // Read while the lock is still held; unlocking comes before delivery because a listener may
    // call the server again.
    base::MainQueue* target = queue;
    lock.unlock();
    if (notices.empty()) return;
    if (target) {
      // The notices move into the task, which uses nothing of the state and so may run after the
      // server is gone.
      target->post([notices = std::move(notices)] { deliverDisplayReconfiguration(notices); });
    } else {
      deliverDisplayReconfiguration(notices);
    }
  }
};

namespace {

// Checks and records calls without changing a display; dropping it without complete() leaves the
// layout as it was. cancel() and complete() both end it, and later calls return kDisplayFailure.
class SimConfiguration final : public DisplayConfiguration {
 public:
  explicit SimConfiguration(std::shared_ptr<SimDisplayServer::State> state) : state_(std::move(state)) {}
  ~SimConfiguration() override = default;

  DisplayError configureMode(DisplayId display, const DisplayMode& mode) override {
    std::lock_guard lock(state_->mutex);
    // Counts on kDisplaySuccess being zero, so any other code leaves here.
    if (DisplayError e = check(display)) return e;
    SimDisplay* d = state_->find(display);
    // The mode must equal one the display offers, as allModes() lists them.
    if (std::find(d->modes.begin(), d->modes.end(), mode) == d->modes.end()) return kDisplayIllegalArgument;
    calls_.push_back({SimConfigureCall::Kind::mode, display, 0, 0, mode, 0});
    return kDisplaySuccess;
  }

  DisplayError configureOrigin(DisplayId display, std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(state_->mutex);
    if (DisplayError e = check(display)) return e;
    calls_.push_back({SimConfigureCall::Kind::origin, display, x, y, {}, 0});
    return kDisplaySuccess;
  }

  DisplayError configureMirror(DisplayId display, DisplayId master) override {
    std::lock_guard lock(state_->mutex);
    if (DisplayError e = check(display)) return e;
    // Master 0 ends a mirroring and needs no lookup. Another master must be online and differ from
    // the display.
    if (master != 0 && (master == display || !state_->find(master))) return kDisplayIllegalArgument;
    calls_.push_back({SimConfigureCall::Kind::mirror, display, 0, 0, {}, master});
    return kDisplaySuccess;
  }

  void cancel() override { done_ = true; }

  DisplayError complete(ConfigureOption) override {
    std::unique_lock lock(state_->mutex);
    if (done_) return kDisplayFailure;
    // Set before the checks that can fail, so a failed transaction cannot be completed a second
    // time.
    done_ = true;
    if (auto e = std::exchange(state_->failComplete, std::nullopt)) return *e;
    // Every display named must still be there: all or nothing.
    for (const auto& call : calls_) {
      if (!state_->find(call.display)) return kDisplayCannotComplete;
    }
    std::vector<DisplayInfo> before = state_->infos();
    SimDisplay* newMain = nullptr;
    // Calls apply in the order they were made, so a later one for the same display and kind
    // replaces the earlier.
    for (const auto& call : calls_) {
      SimDisplay* d = state_->find(call.display);
      switch (call.kind) {
        case SimConfigureCall::Kind::mode:
          state_->setMode(*d, call.mode);
          break;
        case SimConfigureCall::Kind::mirror:
          d->info.mirrorsId = call.master;
          break;
        case SimConfigureCall::Kind::origin: {
          DisplayPoint asked{static_cast<double>(call.x), static_cast<double>(call.y)};
          DisplayPoint put = state_->placement ? state_->placement(call.display, asked) : asked;
          d->info.bounds.x = put.x;
          d->info.bounds.y = put.y;
          // The main role goes by the place asked for, not the one given. If the placement answers
          // (100, 0) for (0, 0), the display still becomes main and normalize() brings it back to
          // (0, 0). The last such call wins.
          if (asked == DisplayPoint{}) newMain = d;
          break;
        }
      }
    }
    if (newMain) {
      // Comparing addresses works because nothing is added to or removed from the list during
      // complete().
      for (auto& d : state_->displays) d.info.main = (&d == newMain);
    }
    // Keeps the coordinates as asked, not as placed, and must come before changed(), which gives
    // up the lock.
    state_->transactions.push_back(calls_);
    state_->changed(lock, before);
    return kDisplaySuccess;
  }

 private:
  // Needs the lock. The failure set by a test comes before the lookup, so it is used up even by a
  // call for an unknown display.
  DisplayError check(DisplayId display) {
    if (done_) return kDisplayFailure;
    if (auto e = std::exchange(state_->failConfigure, std::nullopt)) return *e;
    if (!state_->find(display)) return kDisplayIllegalArgument;
    return kDisplaySuccess;
  }

  std::shared_ptr<SimDisplayServer::State> state_;
  std::vector<SimConfigureCall> calls_;
  bool done_ = false;
};

// Owns a number from the start but is online only while that number is in the list:
// applySettings() puts it there, the destructor takes it out.
class SimVirtualDisplay final : public VirtualDisplay {
 public:
  SimVirtualDisplay(std::shared_ptr<SimDisplayServer::State> state, DisplayId id,
                    VirtualDisplayDescriptor descriptor)
      : state_(std::move(state)), id_(id), descriptor_(std::move(descriptor)) {}

  ~SimVirtualDisplay() override {
    std::unique_lock lock(state_->mutex);
    auto before = state_->infos();
    auto& list = state_->displays;
    auto it = std::find_if(list.begin(), list.end(), [&](const SimDisplay& d) { return d.info.id == id_; });
    // Not in the list when no settings were ever applied or removeDisplay() took it; then nothing
    // is sent.
    if (it == list.end()) return;
    // Read before the erase, which invalidates the iterator.
    bool wasMain = it->info.main;
    list.erase(it);
    for (auto& d : list) {
      if (d.info.mirrorsId == id_) d.info.mirrorsId = 0;
    }
    if (wasMain && !list.empty()) {
      // The system hands the main role to the first display left.
      for (auto& d : list) d.info.main = false;
      list.front().info.main = true;
    }
    state_->changed(lock, before);
  }

  bool applySettings(const VirtualDisplaySettings& settings) override {
    std::unique_lock lock(state_->mutex);
    // The exchange stands first so that the flag is used up even when the settings are empty.
    if (std::exchange(state_->failApply, false) || settings.modes.empty()) return false;
    for (const auto& m : settings.modes) {
      if (m.width == 0 || m.height == 0) return false;
    }
    auto before = state_->infos();
    SimDisplay* d = state_->find(id_);
    // True on the first call, and again after removeDisplay(): the display then returns under the
    // same number.
    if (!d) {
      SimDisplay fresh;
      fresh.info.id = id_;
      // Built from the descriptor's numbers alone, as in "virtual:1:2:3", so a display made again
      // with the same ones has the same seed.
      fresh.info.uuid = displayUuidFromSeed("virtual:" + std::to_string(descriptor_.vendor) + ":" +
                                            std::to_string(descriptor_.product) + ":" +
                                            std::to_string(descriptor_.serial));
      fresh.info.vendor = descriptor_.vendor;
      fresh.info.model = descriptor_.product;
      fresh.info.serial = descriptor_.serial;
      fresh.info.name = descriptor_.name;
      fresh.info.widthMillimetres = descriptor_.widthMillimetres;
      fresh.info.heightMillimetres = descriptor_.heightMillimetres;
      fresh.info.isVirtual = true;
      // Placed right of everything: with displays ending at 1920 and 3200 it starts at 3200, and
      // alone at 0.
      double right = 0;
      for (const auto& other : state_->displays) right = std::max(right, other.info.bounds.maxX());
      fresh.info.bounds.x = right;
      fresh.descriptor = descriptor_;
      if (state_->newVirtualMain) {
        // The role is taken from the others first, so that one display holds it when changed()
        // runs.
        for (auto& other : state_->displays) other.info.main = false;
        fresh.info.main = true;
      }
      state_->displays.push_back(std::move(fresh));
      // Taken after push_back, which may have moved the whole vector.
      d = &state_->displays.back();
    }
    d->settings = settings;
    d->info.rotation = settings.rotation;
    d->modes = virtualModes(settings);
    // The front mode exists because empty settings were refused above.
    state_->setMode(*d, d->modes.front());
    state_->changed(lock, before);
    return true;
  }

  DisplayId displayId() const override { return id_; }

 private:
  std::shared_ptr<SimDisplayServer::State> state_;
  DisplayId id_;
  VirtualDisplayDescriptor descriptor_;
};

}  // namespace

SimDisplayServer::SimDisplayServer(base::MainQueue* queue) : state_(std::make_shared<State>()) {
  // Kept as a plain pointer: the queue must outlive the server and its virtual displays, whose
  // destructors post notices too.
  state_->queue = queue;
}

SimDisplayServer::~SimDisplayServer() = default;

bool SimDisplayServer::virtualDisplaysAvailable() const {
  std::lock_guard lock(state_->mutex);
  return state_->virtualAvailable;
}

std::optional<std::vector<DisplayId>> SimDisplayServer::onlineDisplays() {
  std::lock_guard lock(state_->mutex);
  // nullopt means the list cannot be read, which callers can tell from an empty list of displays.
  if (!state_->listReadable) return std::nullopt;
  std::vector<DisplayId> ids;
  for (const auto& d : state_->displays) ids.push_back(d.info.id);
  return ids;
}

// Here an online display always counts as active, mirror copies included.
std::optional<std::vector<DisplayId>> SimDisplayServer::activeDisplays() { return onlineDisplays(); }

std::optional<DisplayInfo> SimDisplayServer::display(DisplayId id) {
  std::lock_guard lock(state_->mutex);
  if (!state_->listReadable) return std::nullopt;
  SimDisplay* d = state_->find(id);
  if (!d) return std::nullopt;
  return d->info;
}

std::optional<std::vector<DisplayMode>> SimDisplayServer::allModes(std::uint32_t displayID) const {
  std::lock_guard lock(state_->mutex);
  const SimDisplay* d = state_->find(displayID);
  if (!d || !state_->listReadable) return std::nullopt;
  return d->modes;
}

std::optional<DisplayMode> SimDisplayServer::currentMode(std::uint32_t displayID) const {
  std::lock_guard lock(state_->mutex);
  const SimDisplay* d = state_->find(displayID);
  if (!d || !state_->listReadable) return std::nullopt;
  return d->info.mode;
}

// Holds no lock for the transaction's life, so several can be open at once; each is checked again
// when it completes.
std::unique_ptr<DisplayConfiguration> SimDisplayServer::beginConfiguration(DisplayError& error) {
  std::lock_guard lock(state_->mutex);
  if (auto e = std::exchange(state_->failBegin, std::nullopt)) {
    error = *e;
    return nullptr;
  }
  error = kDisplaySuccess;
  return std::make_unique<SimConfiguration>(state_);
}

std::unique_ptr<VirtualDisplay> SimDisplayServer::createVirtualDisplay(
    const VirtualDisplayDescriptor& descriptor) {
  std::lock_guard lock(state_->mutex);
  if (!state_->virtualAvailable) return nullptr;
  if (state_->virtualLimit) {
    // Counts online displays only: with a limit of 1, two can be created before either has its
    // settings applied.
    auto online = std::count_if(state_->displays.begin(), state_->displays.end(),
                                [](const SimDisplay& d) { return d.info.isVirtual; });
    if (static_cast<std::size_t>(online) >= *state_->virtualLimit) return nullptr;
  }
  // Only the number is given out here; the list stays as it is and no notice is sent.
  return std::make_unique<SimVirtualDisplay>(state_, state_->nextId++, descriptor);
}

DisplayId SimDisplayServer::addDisplay(const SimDisplayPlug& wanted) {
  std::unique_lock lock(state_->mutex);
  auto before = state_->infos();
  SimDisplay d;
  d.info.id = state_->nextId++;
  d.info.uuid = wanted.uuid.empty() ? displayUuidFromSeed("sim:" + wanted.name) : wanted.uuid;
  d.info.name = wanted.name;
  d.info.vendor = wanted.vendor;
  d.info.model = wanted.model;
  d.info.serial = wanted.serial;
  d.info.builtin = wanted.builtin;
  d.info.rotation = wanted.rotation;
  d.info.widthMillimetres = wanted.widthMillimetres;
  d.info.heightMillimetres = wanted.heightMillimetres;
  d.info.bounds.x = wanted.origin.x;
  d.info.bounds.y = wanted.origin.y;
  // Without modes the display gets a single 1920x1080 mode at 60 Hz, since the front mode is made
  // current next.
  d.modes = numbered(wanted.modes.empty() ? std::vector<DisplayMode>{{0, 1920, 1080, 1920, 1080, 60}}
                                        : wanted.modes);
  state_->setMode(d, d.modes.front());
  bool anyMain = std::any_of(state_->displays.begin(), state_->displays.end(),
                             [](const SimDisplay& o) { return o.info.main; });
  // With a main display present, a plug at (0, 0) lies over it and does not take the role.
  if (!anyMain && (state_->displays.empty() || wanted.origin == DisplayPoint{})) d.info.main = true;
  DisplayId id = d.info.id;
  state_->displays.push_back(std::move(d));
  state_->changed(lock, before);
  return id;
}

// An unknown id changes nothing. The object of a removed virtual display stays usable, and its
// next applySettings() brings it back.
void SimDisplayServer::removeDisplay(DisplayId id) {
  std::unique_lock lock(state_->mutex);
  auto before = state_->infos();
  auto& list = state_->displays;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const SimDisplay& d) { return d.info.id == id; }),
             list.end());
  state_->changed(lock, before);
}

void SimDisplayServer::moveDisplay(DisplayId id, DisplayPoint origin) {
  std::unique_lock lock(state_->mutex);
  auto before = state_->infos();
  // Moving the main display shifts the others instead (normalize()).
  if (SimDisplay* d = state_->find(id)) {
    // Moving the main display to (100, 0) leaves it at (0, 0) and puts the others 100 further
    // left. A mirror copy goes back onto its master.
    d->info.bounds.x = origin.x;
    d->info.bounds.y = origin.y;
  }
  state_->changed(lock, before);
}

void SimDisplayServer::makeMain(DisplayId id) {
  std::unique_lock lock(state_->mutex);
  auto before = state_->infos();
  // Without this check an unknown id would clear the role everywhere, and normalize() would hand
  // it to the first display.
  if (state_->find(id)) {
    for (auto& d : state_->displays) d.info.main = (d.info.id == id);
  }
  state_->changed(lock, before);
}

void SimDisplayServer::mirror(DisplayId display, DisplayId master) {
  std::unique_lock lock(state_->mutex);
  auto before = state_->infos();
  // The master is not checked here: normalize() drops one that is unknown or the display itself.
  // Ending a mirroring leaves the display where its master stands.
  if (SimDisplay* d = state_->find(display)) d->info.mirrorsId = master;
  state_->changed(lock, before);
}

void SimDisplayServer::openReconfiguration(DisplayId id) {
  std::unique_lock lock(state_->mutex);
  // Sends the notice alone: the list does not change and the id is not looked up.
  state_->deliver(lock, {{id, kDisplayBeginConfiguration}});
}

void SimDisplayServer::closeReconfiguration(DisplayId id) {
  std::unique_lock lock(state_->mutex);
  // Any notice that is not a begin has to carry a change flag; this one says moved although the
  // bounds stay the same.
  state_->deliver(lock, {{id, kDisplayMoved}});
}

void SimDisplayServer::setListReadable(bool readable) {
  std::lock_guard lock(state_->mutex);
  state_->listReadable = readable;
}

void SimDisplayServer::setVirtualDisplaysAvailable(bool available) {
  std::lock_guard lock(state_->mutex);
  state_->virtualAvailable = available;
}

void SimDisplayServer::failNextBegin(DisplayError error) {
  std::lock_guard lock(state_->mutex);
  // Setting it again before it is used replaces the earlier error.
  state_->failBegin = error;
}

void SimDisplayServer::failNextConfigure(DisplayError error) {
  std::lock_guard lock(state_->mutex);
  state_->failConfigure = error;
}

void SimDisplayServer::failNextComplete(DisplayError error) {
  std::lock_guard lock(state_->mutex);
  state_->failComplete = error;
}

void SimDisplayServer::failNextApplySettings() {
  std::lock_guard lock(state_->mutex);
  state_->failApply = true;
}

void SimDisplayServer::limitVirtualDisplays(std::optional<std::size_t> count) {
  std::lock_guard lock(state_->mutex);
  // Displays already online stay when the limit drops below their number; only new ones are
  // refused.
  state_->virtualLimit = count;
}

void SimDisplayServer::setPlacement(std::function<DisplayPoint(DisplayId, DisplayPoint)> placement) {
  std::lock_guard lock(state_->mutex);
  state_->placement = std::move(placement);
}

void SimDisplayServer::setNewVirtualDisplaysBecomeMain(bool main) {
  std::lock_guard lock(state_->mutex);
  state_->newVirtualMain = main;
}

std::vector<std::vector<SimConfigureCall>> SimDisplayServer::completedTransactions() const {
  std::lock_guard lock(state_->mutex);
  return state_->transactions;
}

std::optional<VirtualDisplayDescriptor> SimDisplayServer::descriptorOf(DisplayId id) const {
  std::lock_guard lock(state_->mutex);
  const SimDisplay* d = state_->find(id);
  if (!d) return std::nullopt;
  // Empty for a plugged display as well as for an unknown id.
  return d->descriptor;
}

std::optional<VirtualDisplaySettings> SimDisplayServer::settingsOf(DisplayId id) const {
  std::lock_guard lock(state_->mutex);
  const SimDisplay* d = state_->find(id);
  if (!d) return std::nullopt;
  // The settings of the last successful applySettings(), not those the display first came online
  // with.
  return d->settings;
}

}  // namespace pelorin::platform
