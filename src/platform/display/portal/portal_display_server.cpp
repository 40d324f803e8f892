#include "platform/display/portal/portal_display_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/serial_queue.h"
#include "platform/capture/portal/wayland_outputs.h"
#include "platform/display/portal/gnome_virtual_consent.h"
#include "platform/display/portal/mutter_display_thread.h"

namespace pelorin::platform {
namespace {

using namespace std::chrono_literals;

// How long the compositor may take to show, resize or remove a monitor. A
// busy machine's compositor has been seen to take more than 5 s for one.
constexpr auto kMonitorLimit = 15s;
constexpr auto kCheckStream = 1s;
constexpr auto kPortalLimit = 10s;

// Mode ids carry the pixels-per-point scale above the mode's index + 1.
std::uint64_t modeId(std::size_t index, std::int64_t scale) {
  return (static_cast<std::uint64_t>(scale) << 32) | static_cast<std::uint32_t>(index + 1);
}
std::size_t modeIndex(std::uint64_t id) { return static_cast<std::uint32_t>(id) - 1; }
std::int64_t modeScale(std::uint64_t id) { return std::max<std::int64_t>(1, static_cast<std::int64_t>(id >> 32)); }

bool shows(const MutterDisplayState& state, const std::string& connector, int width, int height) {
  const MutterMonitor* monitor = state.monitor(connector);
  const MutterMode* mode = monitor ? monitor->currentMode() : nullptr;
  return mode && mode->width == width && mode->height == height && state.logicalOf(connector);
}

// What this process knows of a virtual display it made.
struct Record {
  std::string connector;
  std::string uuid;
  VirtualDisplayDescriptor descriptor;
  VirtualDisplaySettings settings;
  std::int64_t scale = 1;
  std::size_t currentIndex = 0;
  int consentSlot = 0;
  std::shared_ptr<PortalVirtualMonitor> monitor;
  // A size asked of the compositor and not shown yet: its mode's index and
  // scale hold once the monitor shows it.
  struct Asked {
    std::size_t index = 0;
    std::int64_t scale = 1;
    int width = 0, height = 0;
    bool requested = false;  // the stream was asked for it
  };
  std::optional<Asked> asked;
  // Removed: its stream is closed and the compositor is taking the monitor
  // away. It is still listed, as the compositor lists it, until it is gone.
  bool leaving = false;
};

// A virtual monitor on its way: its portal stream opens on the opener
// thread, which also waits for the compositor to list the monitor. Main
// thread, but for what the opener thread is handed by value.
struct Opening {
  Record record;
  PortalVirtualMonitor::Request request;
  int slot = 0;  // of its consent
  VirtualDisplay::Online online;
  DisplayId id = 0;
  bool abandoned = false;  // its display went first
  bool finished = false;
};

// The connector of a monitor the compositor lists in `state`, not among
// `before`, showing `width` × `height`; empty when there is none yet.
std::string newMonitor(const MutterDisplayState& state, const std::set<std::string>& before, int width, int height) {
  for (const auto& m : state.monitors) {
    if (!before.count(m.connector) && shows(state, m.connector, width, height)) return m.connector;
  }
  return {};
}

// What the opener thread needs to make and close monitors: copies, so that
// it never reaches into the display service, which may be gone by then.
struct MonitorMaker {
  std::string busAddress;
  std::shared_ptr<PortalConsentStore> consent;
  bool gnomeConsent = false;  // tokens are written for GNOME's portal
  std::shared_ptr<MutterDisplayThread> link;

  struct Made {
    std::shared_ptr<PortalVirtualMonitor> monitor;
    std::string connector;
    std::string whyNot;
  };

  // The slot's kept consent. Where we write GNOME's, a fresh one in place
  // of none or of one its portal cannot restore as a virtual monitor (lost
  // by the permission store, or kept with other restore data): the portal
  // would ask in its dialog, which offers no virtual monitor, and its
  // backend (43) dies when the request ends while the dialog is up.
  std::string tokenFor(int slot) const {
    const std::string key = "virtual:" + std::to_string(slot);
    std::string token = consent->token(key);
    if (gnomeConsent && (token.empty() || !gnomeConsentRestorable(busAddress, token))) {
      token = grantGnomeVirtualMonitor(busAddress);
      // Empty when none could be written: the lost one goes all the same.
      consent->remember(key, token);
    }
    return token;
  }

  // On the opener thread, one monitor at a time: the slot's consent, the
  // portal's stream, then the monitor the compositor made for it. Only one
  // stream is made at a time here, and the previous one's monitor was
  // listed before this one started, so the monitor that was not listed
  // before the stream opened is this stream's own: a monitor given up on
  // its way is never taken for the next one.
  Made make(int slot, PortalVirtualMonitor::Request request) const {
    Made made;
    std::set<std::string> before;
    for (const auto& m : link->state()->monitors) before.insert(m.connector);
    request.restoreToken = tokenFor(slot);
    made.monitor = PortalVirtualMonitor::open(request, kPortalLimit, made.whyNot);
    if (!made.monitor) return made;
    if (!made.monitor->restoreToken().empty()) {
      consent->remember("virtual:" + std::to_string(slot), made.monitor->restoreToken());
    }
    // The compositor adds the monitor once the stream has its size.
    link->waitFor(
        [&](const MutterDisplayState& state) {
          made.connector = newMonitor(state, before, request.width, request.height);
          return !made.connector.empty();
        },
        kMonitorLimit);
    if (made.connector.empty()) {
      made.whyNot = "the compositor showed no virtual monitor of " + std::to_string(request.width) + " × " +
                    std::to_string(request.height);
      close(std::move(made.monitor), {});
    }
    return made;
  }

  // On the opener thread: closes the stream and the session, then waits for
  // the compositor to take the monitor away, so that no later stream is
  // made while it is still listed.
  void close(std::shared_ptr<PortalVirtualMonitor> monitor, const std::string& connector) const {
    if (!monitor) return;
    monitor->close();
    monitor.reset();
    if (connector.empty()) return;
    link->waitFor([&](const MutterDisplayState& state) { return !state.monitor(connector); }, kMonitorLimit);
  }
};

// The main queue, for the opener thread to post to as long as the display
// service lives; null once it is gone.
struct MainLink {
  std::mutex mutex;
  base::MainQueue* queue = nullptr;
};

const MutterLogicalMonitor* mainLogical(const MutterDisplayState& state) {
  for (const auto& logical : state.logicalMonitors) {
    if (logical.primary) return &logical;
  }
  return state.logicalMonitors.empty() ? nullptr : &state.logicalMonitors.front();
}

// The layout a configuration asks for, on the layout as it is now: places
// from `origins` (relative to the main display), the monitors of this
// process in the size they show, the others in the mode asked of them.
// Nothing when a monitor shows no mode or a mode is unknown.
std::optional<std::vector<MutterLogicalConfig>> layoutFor(
    const MutterDisplayState& state, const std::map<DisplayId, std::size_t>& modeIndexes,
    const std::map<DisplayId, std::pair<std::int32_t, std::int32_t>>& origins) {
  const MutterLogicalMonitor* main = mainLogical(state);
  const int ox = main ? main->x : 0, oy = main ? main->y : 0;
  std::vector<MutterLogicalConfig> layout;
  bool newMain = false;
  for (const auto& logical : state.logicalMonitors) {
    MutterLogicalConfig entry;
    entry.x = logical.x - ox;
    entry.y = logical.y - oy;
    entry.scale = logical.scale;
    entry.transform = logical.transform;
    entry.primary = logical.primary;
    for (const auto& connector : logical.connectors) {
      const MutterMonitor* monitor = state.monitor(connector);
      const MutterMode* current = monitor ? monitor->currentMode() : nullptr;
      if (!current) return std::nullopt;
      std::string mode = current->id;
      const DisplayId id = PortalDisplayServer::idOf(connector);
      if (auto asked = modeIndexes.find(id); asked != modeIndexes.end()) {
        if (asked->second >= monitor->modes.size()) return std::nullopt;
        mode = monitor->modes[asked->second].id;
      }
      if (auto origin = origins.find(id); origin != origins.end()) {
        entry.x = origin->second.first;
        entry.y = origin->second.second;
        if (entry.x == 0 && entry.y == 0) {
          entry.primary = true;
          newMain = true;
        }
      }
      entry.monitors.emplace_back(connector, mode);
    }
    layout.push_back(std::move(entry));
  }
  if (newMain) {
    for (auto& entry : layout) entry.primary = entry.x == 0 && entry.y == 0 && entry.primary;
  }
  // The compositor wants the layout's top-left corner at its origin.
  int minX = 0, minY = 0;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (i == 0 || layout[i].x < minX) minX = layout[i].x;
    if (i == 0 || layout[i].y < minY) minY = layout[i].y;
  }
  for (auto& entry : layout) {
    entry.x -= minX;
    entry.y -= minY;
  }
  return layout;
}

}  // namespace

// The main thread makes every change; any thread reads (the capture looks
// up the screens' places). Reads take the latest layout the owner thread of
// the bus published, with this process's records, under `lock`.
struct PortalDisplayServer::Impl : std::enable_shared_from_this<PortalDisplayServer::Impl> {
  // A configuration on its way: the compositor first shows the monitors'
  // new sizes, then takes the layout. Until it has, the displays are told
  // as they will be, as a completed configuration reads elsewhere.
  struct Change {
    std::uint64_t number = 0;
    std::map<DisplayId, DisplayMode> modes;
    std::map<DisplayId, std::pair<std::int32_t, std::int32_t>> origins;
    bool sent = false;  // the layout went to the compositor
    base::MainQueue::TimerId limit = 0;
  };

  base::MainQueue* queue = nullptr;
  Options options;
  std::shared_ptr<MutterDisplayThread> link;
  std::shared_ptr<MainLink> mainLink = std::make_shared<MainLink>();
  bool virtualAvailable = false;
  std::uint32_t virtualTypes = kPortalVirtual;
  bool gnomeConsent = false;  // tokens are written for GNOME's portal

  mutable std::mutex lock;  // guards records and change
  std::map<DisplayId, Record> records;
  std::optional<Change> change;

  // Main thread only.
  std::vector<std::shared_ptr<Opening>> openings;  // on the opener thread
  std::set<int> openingSlots;                      // consent slots of monitors on their way
  std::vector<DisplayInfo> seen;
  bool refreshPosted = false;
  std::uint64_t changes = 0;
  std::atomic<bool> layoutPosted{false};

  // Owns the portal's sessions and streams of this service's monitors: it
  // opens them, waits for the compositor to list each, and closes them. The
  // portal's answers are waited for there, never on the main thread.
  std::shared_ptr<base::SerialQueue> opener = std::make_shared<base::SerialQueue>("app.pelorin.virtual-monitors");

  MonitorMaker maker() const { return {options.busAddress, options.consent, gnomeConsent, link}; }

  ~Impl() {
    {
      std::lock_guard guard(mainLink->mutex);
      mainLink->queue = nullptr;
    }
    if (change && change->limit) queue->cancel(change->limit);
    // Their displays hear that none is coming.
    for (const auto& opening : std::vector(openings)) finish(opening, 0);
    // The opener may be waiting for the portal: it finishes its work on its
    // own and ends there, without holding this thread up.
    base::SerialQueue* thread = opener.get();
    thread->async([held = std::move(opener)]() mutable { held.reset(); });
  }

  std::shared_ptr<const MutterDisplayState> state() const { return link->state(); }

  // Under `lock`.
  const Record* recordOf(const std::string& connector) const {
    for (const auto& [id, record] : records) {
      if (record.connector == connector) return &record;
    }
    return nullptr;
  }

  static double scaleOf(const MutterDisplayState& state, const std::string& connector) {
    const MutterLogicalMonitor* logical = state.logicalOf(connector);
    return logical && state.layoutMode == 1 && logical->scale > 0 ? logical->scale : 1.0;
  }

  // Under `lock`.
  std::vector<DisplayMode> modesOf(const MutterDisplayState& state, const MutterMonitor& monitor) const {
    std::vector<DisplayMode> list;
    if (const Record* record = recordOf(monitor.connector)) {
      const auto& settings = record->settings;
      for (std::size_t i = 0; i < settings.modes.size(); ++i) {
        const std::int64_t w = settings.modes[i].width, h = settings.modes[i].height;
        if (settings.hiDPI) list.push_back({modeId(i, 2), w, h, 2 * w, 2 * h, settings.modes[i].refreshRate});
        list.push_back({modeId(i, 1), w, h, w, h, settings.modes[i].refreshRate});
      }
      return list;
    }
    const double scale = scaleOf(state, monitor.connector);
    for (std::size_t i = 0; i < monitor.modes.size(); ++i) {
      const auto& m = monitor.modes[i];
      list.push_back({modeId(i, 1), static_cast<std::int64_t>(m.width / scale), static_cast<std::int64_t>(m.height / scale),
                      m.width, m.height, m.refreshRate});
    }
    return list;
  }

  // Under `lock`.
  std::optional<DisplayMode> currentModeOf(const MutterDisplayState& state, const MutterMonitor& monitor) const {
    const MutterMode* current = monitor.currentMode();
    if (!current) return std::nullopt;
    if (const Record* record = recordOf(monitor.connector)) {
      // The monitor shows the point size; the pixel size is recorded.
      const std::int64_t w = current->width, h = current->height;
      std::int64_t scale = record->scale;
      if (record->asked && record->asked->width == w && record->asked->height == h) scale = record->asked->scale;
      std::size_t index = record->currentIndex;
      for (std::size_t i = 0; i < record->settings.modes.size(); ++i) {
        if (record->settings.modes[i].width == w && record->settings.modes[i].height == h) {
          index = i;
          break;
        }
      }
      return DisplayMode{modeId(index, scale), w, h, scale * w, scale * h, current->refreshRate};
    }
    const double scale = scaleOf(state, monitor.connector);
    const std::size_t index = static_cast<std::size_t>(current - monitor.modes.data());
    return DisplayMode{modeId(index, 1), static_cast<std::int64_t>(current->width / scale),
                       static_cast<std::int64_t>(current->height / scale), current->width, current->height,
                       current->refreshRate};
  }

  // Under `lock`: the displays as the compositor shows them, or as a
  // configuration on its way will leave them.
  std::vector<DisplayInfo> displaysOf(const MutterDisplayState& state) const {
    std::vector<DisplayInfo> list;
    const MutterLogicalMonitor* main = mainLogical(state);
    const int ox = main ? main->x : 0, oy = main ? main->y : 0;
    for (const auto& monitor : state.monitors) {
      DisplayInfo info;
      info.id = idOf(monitor.connector);
      const MutterLogicalMonitor* logical = state.logicalOf(monitor.connector);
      info.active = logical != nullptr;
      if (logical) {
        const auto [width, height] = state.logicalSize(*logical);
        info.bounds = {static_cast<double>(logical->x - ox), static_cast<double>(logical->y - oy),
                       static_cast<double>(width), static_cast<double>(height)};
        info.main = logical == main;
        info.rotation = 90.0 * (logical->transform % 4);
        // Monitors sharing a logical monitor mirror its first.
        info.inMirrorSet = logical->connectors.size() > 1;
        if (info.inMirrorSet && logical->connectors.front() != monitor.connector) {
          info.mirrorsId = idOf(logical->connectors.front());
        }
      }
      info.mode = currentModeOf(state, monitor);
      info.builtin = monitor.builtin;
      if (const Record* record = recordOf(monitor.connector)) {
        const auto& d = record->descriptor;
        info.uuid = record->uuid;
        info.vendor = d.vendor;
        info.model = d.product;
        info.serial = d.serial;
        info.name = d.name;
        info.widthMillimetres = d.widthMillimetres;
        info.heightMillimetres = d.heightMillimetres;
        info.isVirtual = true;
      } else {
        info.uuid = displayUuidFromSeed(waylandOutputSeed(monitor.connector, 0, 0));
        info.name = monitor.displayName.empty() ? monitor.connector : monitor.displayName;
      }
      list.push_back(std::move(info));
    }
    if (change) {
      bool mainMoves = false;
      for (const auto& [id, origin] : change->origins) mainMoves = mainMoves || (origin.first == 0 && origin.second == 0);
      for (auto& info : list) {
        if (auto mode = change->modes.find(info.id); mode != change->modes.end() && info.active) {
          info.mode = mode->second;
          info.bounds.width = static_cast<double>(mode->second.width);
          info.bounds.height = static_cast<double>(mode->second.height);
        }
        if (auto origin = change->origins.find(info.id); origin != change->origins.end() && info.active) {
          info.bounds.x = origin->second.first;
          info.bounds.y = origin->second.second;
        }
        if (mainMoves && info.active) info.main = info.bounds.x == 0 && info.bounds.y == 0;
      }
    }
    return list;
  }

  std::vector<DisplayInfo> displays() const {
    auto now = state();
    std::lock_guard guard(lock);
    return displaysOf(*now);
  }

  void refresh() {
    auto now = displays();
    auto notices = reconfigurationNotices(seen, now);
    seen = std::move(now);
    deliverDisplayReconfiguration(notices);
  }

  // As the compositor's own signal would: once the caller's step is over.
  void postRefresh() {
    if (refreshPosted) return;
    refreshPosted = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    queue->post([weak] {
      if (auto self = weak.lock()) {
        self->refreshPosted = false;
        self->refresh();
      }
    });
  }

  // The owner thread published a layout: the main thread goes on with what
  // waited for it.
  void published() {
    if (layoutPosted.exchange(true)) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    queue->post([weak] {
      auto self = weak.lock();
      if (!self) return;
      self->layoutPosted = false;
      self->forgetGone();
      self->advance();
      self->refresh();
    });
  }

  // Records of removed monitors go once the compositor no longer lists them.
  void forgetGone() {
    auto now = state();
    std::lock_guard guard(lock);
    for (auto it = records.begin(); it != records.end();) {
      if (it->second.leaving && !now->monitor(it->second.connector)) {
        it = records.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Starts a configuration: the monitors of this process are asked their
  // new sizes, and the layout follows once the compositor shows them.
  DisplayError begin(std::map<DisplayId, DisplayMode> modes,
                     std::map<DisplayId, std::pair<std::int32_t, std::int32_t>> origins) {
    auto now = state();
    {
      std::lock_guard guard(lock);
      for (const auto& [id, mode] : modes) {
        if (auto record = records.find(id); record != records.end()) {
          const Record& r = record->second;
          if (r.leaving || modeIndex(mode.id) >= r.settings.modes.size()) return kDisplayIllegalArgument;
          continue;
        }
        const MutterMonitor* monitor = nullptr;
        for (const auto& m : now->monitors) {
          if (idOf(m.connector) == id) monitor = &m;
        }
        if (!monitor || modeIndex(mode.id) >= monitor->modes.size()) return kDisplayIllegalArgument;
      }
      // A configuration still on its way is carried on by this one: its
      // sizes and places hold where this one says nothing of them.
      if (change && !change->sent) {
        modes.merge(change->modes);
        origins.merge(change->origins);
      }
      for (auto& [id, record] : records) {
        auto mode = modes.find(id);
        if (mode == modes.end()) {
          record.asked.reset();
          continue;
        }
        const std::size_t index = modeIndex(mode->second.id);
        const auto& size = record.settings.modes[index];
        Record::Asked asked{index, modeScale(mode->second.id), static_cast<int>(size.width),
                            static_cast<int>(size.height)};
        // A size already asked of the stream is not asked again.
        asked.requested = record.asked && record.asked->requested && record.asked->width == asked.width &&
                          record.asked->height == asked.height;
        record.asked = asked;
      }
      if (change && change->limit) queue->cancel(change->limit);
      change = Change{++changes, std::move(modes), std::move(origins)};
      change->limit = armLimit(change->number);
    }
    advance();
    postRefresh();
    return kDisplaySuccess;
  }

  // A stream's new size asked while PipeWire is busy with the stream (just
  // after mutter resized another monitor) has been seen to end in the old
  // format: the compositor was never told. Until the monitor shows its
  // size, the stream is asked again every kCheckStream while it has not
  // agreed on it. Once it has, mutter has the size (and ignores it asked
  // again): only its layout is awaited.
  void checkStreamLater(std::uint64_t number) {
    std::weak_ptr<Impl> weak = weak_from_this();
    queue->postAfter(kCheckStream, [weak, number] {
      auto self = weak.lock();
      if (!self) return;
      auto now = self->state();
      std::shared_ptr<PortalVirtualMonitor> monitor;
      std::pair<int, int> size;
      {
        std::lock_guard guard(self->lock);
        if (!self->change || self->change->number != number || self->change->sent) return;
        for (auto& [id, record] : self->records) {
          if (record.asked && record.asked->requested &&
              !shows(*now, record.connector, record.asked->width, record.asked->height)) {
            monitor = record.monitor;
            size = {record.asked->width, record.asked->height};
          }
        }
      }
      if (!monitor) return;
      if (monitor->streamSize() != size) monitor->resize(size.first, size.second);
      self->checkStreamLater(number);
    });
  }

  // Under `lock`: (re)starts the change's limit.
  base::MainQueue::TimerId armLimit(std::uint64_t number) {
    if (change && change->limit) queue->cancel(change->limit);
    std::weak_ptr<Impl> weak = weak_from_this();
    return queue->postAfter(kMonitorLimit, [weak, number] {
      if (auto self = weak.lock()) self->timedOut(number);
    });
  }

  // Under no lock. Commits (or forgets) the sizes asked of the monitors.
  void settleAsked(bool shown) {
    auto now = state();
    std::lock_guard guard(lock);
    for (auto& [id, record] : records) {
      if (!record.asked) continue;
      if (shown || shows(*now, record.connector, record.asked->width, record.asked->height)) {
        record.currentIndex = record.asked->index;
        record.scale = record.asked->scale;
      }
      record.asked.reset();
    }
  }

  // Once every monitor shows its new size, the layout goes to the owner
  // thread of the bus; its answer comes back here. The monitors are resized
  // one at a time: mutter has been seen to drop one of several streams'
  // new sizes asked together.
  void advance() {
    auto now = state();
    std::map<DisplayId, std::size_t> indexes;
    std::map<DisplayId, std::pair<std::int32_t, std::int32_t>> origins;
    std::uint64_t number = 0;
    std::shared_ptr<PortalVirtualMonitor> next;
    std::pair<int, int> size;
    {
      std::lock_guard guard(lock);
      if (!change || change->sent) return;
      for (auto& [id, record] : records) {
        if (!record.asked || shows(*now, record.connector, record.asked->width, record.asked->height)) continue;
        // Waiting for the one asked.
        if (record.asked->requested) return;
        if (!next) {
          record.asked->requested = true;
          next = record.monitor;
          size = {record.asked->width, record.asked->height};
        }
      }
      // Each monitor gets the whole limit for its own resize, and the
      // layout the whole limit for its answer.
      change->limit = armLimit(change->number);
      number = change->number;
      if (!next) {
        change->sent = true;
        number = change->number;
        origins = change->origins;
        for (const auto& [id, mode] : change->modes) {
          if (!records.count(id)) indexes[id] = modeIndex(mode.id);
        }
      }
    }
    if (next) {
      if (!next->resize(size.first, size.second)) {
        base::log("displays: the virtual monitor's stream took no new size");
        dropChange();
        return;
      }
      checkStreamLater(number);
      return;
    }
    settleAsked(true);
    std::weak_ptr<Impl> weak = weak_from_this();
    link->apply([indexes, origins](const MutterDisplayState& s) { return layoutFor(s, indexes, origins); },
                [weak, queue = queue, number](bool applied, const std::string& whyNot) {
                  queue->post([weak, number, applied, whyNot] {
                    if (auto self = weak.lock()) self->answered(number, applied, whyNot);
                  });
                });
  }

  void answered(std::uint64_t number, bool applied, const std::string& whyNot) {
    {
      std::lock_guard guard(lock);
      if (!change || change->number != number) return;
      if (change->limit) queue->cancel(change->limit);
      change.reset();
    }
    if (!applied) base::log("displays: the compositor refused the layout (" + whyNot + ")");
    refresh();
  }

  void timedOut(std::uint64_t number) {
    std::vector<std::string> slow;
    {
      std::lock_guard guard(lock);
      if (!change || change->number != number) return;
      change->limit = 0;
      auto now = state();
      for (const auto& [id, record] : records) {
        if (record.asked && !shows(*now, record.connector, record.asked->width, record.asked->height)) {
          slow.push_back(record.connector);
        }
      }
    }
    for (const auto& connector : slow) {
      base::log("displays: the compositor did not resize the virtual monitor " + connector);
    }
    if (slow.empty()) base::log("displays: the compositor did not answer the layout");
    dropChange();
  }

  // The configuration ends unfinished: the displays read as the compositor
  // shows them.
  void dropChange() {
    {
      std::lock_guard guard(lock);
      if (change && change->limit) queue->cancel(change->limit);
      change.reset();
    }
    settleAsked(false);
    refresh();
  }

  int freeConsentSlot() const {
    std::set<int> used = openingSlots;
    std::lock_guard guard(lock);
    for (const auto& [id, record] : records) used.insert(record.consentSlot);
    int slot = 0;
    while (used.count(slot)) ++slot;
    return slot;
  }

  // Main thread: what a new monitor will be, and what the portal is asked.
  // The stream starts in the size the display will be switched to first,
  // so a start needs no resize the compositor might leave unapplied.
  std::shared_ptr<Opening> prepare(const VirtualDisplayDescriptor& descriptor, const VirtualDisplaySettings& settings) {
    auto opening = std::make_shared<Opening>();
    Record& record = opening->record;
    record.descriptor = descriptor;
    record.settings = settings;
    record.scale = settings.hiDPI ? 2 : 1;
    const std::size_t start = settings.streamStartMode < settings.modes.size() ? settings.streamStartMode : 0;
    record.currentIndex = start;
    record.uuid = displayUuidFromSeed("virtual:" + std::to_string(descriptor.vendor) + ":" +
                                      std::to_string(descriptor.product) + ":" + std::to_string(descriptor.serial));
    record.consentSlot = opening->slot = freeConsentSlot();
    openingSlots.insert(opening->slot);
    PortalVirtualMonitor::Request& request = opening->request;
    request.busAddress = options.busAddress;
    request.types = virtualTypes;
    request.width = static_cast<int>(settings.modes[start].width);
    request.height = static_cast<int>(settings.modes[start].height);
    request.maxFramesPerSecond = std::max(1, static_cast<int>(settings.modes[start].refreshRate));
    return opening;
  }

  // Main thread: starts a new monitor; `opening->online` hears the outcome.
  void open(const std::shared_ptr<Opening>& opening) {
    openings.push_back(opening);
    std::weak_ptr<Impl> weak = weak_from_this();
    // The opener thread only carries the opening back: it is the main thread's.
    opener->async([maker = maker(), mainLink = mainLink, weak, opening, slot = opening->slot,
                   request = opening->request]() mutable {
      MonitorMaker::Made made = maker.make(slot, request);
      {
        std::lock_guard guard(mainLink->mutex);
        if (mainLink->queue) {
          mainLink->queue->post([weak, opening = std::move(opening), made = std::move(made)]() mutable {
            if (auto self = weak.lock()) {
              self->opened(opening, std::move(made));
              return;
            }
            // The service went meanwhile: nobody closes it on the opener.
            if (made.monitor) std::thread([monitor = std::move(made.monitor)] { monitor->close(); }).detach();
          });
          return;
        }
      }
      // The service is gone: the monitor closes here, on its owner.
      maker.close(std::move(made.monitor), made.connector);
    });
  }

  void opened(const std::shared_ptr<Opening>& opening, MonitorMaker::Made made) {
    std::erase(openings, opening);
    if (!made.monitor) {
      base::log("displays: no virtual monitor (" + made.whyNot + ")");
      finish(opening, 0);
      return;
    }
    if (opening->abandoned) {
      closeAside(std::move(made.monitor), made.connector);
      finish(opening, 0);
      return;
    }
    adopt(opening, std::move(made.monitor), made.connector);
  }

  // Main thread: the display of a monitor on its way went first. Its caller
  // hears at once that none is coming; the opener closes the monitor once it
  // has it, and its consent slot stays taken until then.
  void abandon(const std::shared_ptr<Opening>& opening) {
    opening->abandoned = true;
    if (auto online = std::move(opening->online)) online(0);
  }

  // The portal's close waits for its answer, and the compositor's removal
  // follows: on the opener thread, which owns the monitor, never the main one.
  void closeAside(std::shared_ptr<PortalVirtualMonitor> monitor, std::string connector) {
    opener->async([maker = maker(), monitor = std::move(monitor), connector = std::move(connector)]() mutable {
      maker.close(std::move(monitor), connector);
    });
  }

  // The compositor lists the new monitor: it is a display from now on.
  void adopt(const std::shared_ptr<Opening>& opening, std::shared_ptr<PortalVirtualMonitor> monitor,
             const std::string& connector) {
    Record record = std::move(opening->record);
    record.connector = connector;
    record.monitor = monitor;
    const DisplayId id = idOf(connector);
    {
      std::lock_guard guard(lock);
      records[id] = std::move(record);
    }
    options.monitors->add(id, std::move(monitor));
    postRefresh();
    finish(opening, id);
  }

  void finish(const std::shared_ptr<Opening>& opening, DisplayId id) {
    openingSlots.erase(opening->slot);
    opening->id = id;
    opening->finished = true;
    if (auto online = std::move(opening->online)) online(id);
  }
};

namespace {

class PortalConfiguration final : public DisplayConfiguration {
 public:
  explicit PortalConfiguration(std::shared_ptr<PortalDisplayServer::Impl> impl) : impl_(std::move(impl)) {}

  DisplayError configureMode(DisplayId display, const DisplayMode& mode) override {
    if (done_) return kDisplayFailure;
    modes_[display] = mode;
    return kDisplaySuccess;
  }
  DisplayError configureOrigin(DisplayId display, std::int32_t x, std::int32_t y) override {
    if (done_) return kDisplayFailure;
    origins_[display] = {x, y};
    return kDisplaySuccess;
  }
  DisplayError configureMirror(DisplayId, DisplayId master) override {
    if (done_) return kDisplayFailure;
    // The compositor's mirroring is not ours to make.
    return master == 0 ? kDisplaySuccess : kDisplayNotImplemented;
  }
  void cancel() override { done_ = true; }

  // Never waits for the compositor: the configuration is started, and the
  // displays read as it will leave them while the compositor works.
  DisplayError complete(ConfigureOption) override {
    if (done_) return kDisplayFailure;
    done_ = true;
    return impl_->begin(std::move(modes_), std::move(origins_));
  }

 private:
  std::shared_ptr<PortalDisplayServer::Impl> impl_;
  std::map<DisplayId, DisplayMode> modes_;
  std::map<DisplayId, std::pair<std::int32_t, std::int32_t>> origins_;
  bool done_ = false;
};

class PortalVirtualDisplay final : public VirtualDisplay {
 public:
  PortalVirtualDisplay(std::shared_ptr<PortalDisplayServer::Impl> impl, VirtualDisplayDescriptor descriptor)
      : impl_(std::move(impl)), descriptor_(std::move(descriptor)) {}

  ~PortalVirtualDisplay() override {
    if (opening_ && !opening_->finished) {
      impl_->abandon(opening_);
    } else if (displayId() != 0) {
      remove();
    }
  }

  bool applySettings(const VirtualDisplaySettings& settings) override {
    if (!valid(settings) || (opening_ && !opening_->finished)) return false;
    const DisplayId id = displayId();
    if (id == 0) return !opening_ && bringOnlineNow(settings);
    {
      std::lock_guard guard(impl_->lock);
      auto record = impl_->records.find(id);
      if (record == impl_->records.end()) return false;
      record->second.settings = settings;
    }
    DisplayMode first;
    first.id = modeId(0, settings.hiDPI ? 2 : 1);
    first.width = settings.modes[0].width;
    first.height = settings.modes[0].height;
    first.pixelWidth = first.width * (settings.hiDPI ? 2 : 1);
    first.pixelHeight = first.height * (settings.hiDPI ? 2 : 1);
    first.refreshRate = settings.modes[0].refreshRate;
    return impl_->begin({{id, first}}, {}) == kDisplaySuccess;
  }

  // The id is the connector's, which only the compositor's layout tells:
  // the display is online once a published layout lists the monitor.
  void bringOnline(const VirtualDisplaySettings& settings, Online online) override {
    if (!valid(settings) || id_ != 0 || opening_) {
      online(0);
      return;
    }
    opening_ = impl_->prepare(descriptor_, settings);
    opening_->online = std::move(online);
    impl_->open(opening_);
  }

  DisplayId displayId() const override { return id_ != 0 ? id_ : opening_ ? opening_->id : 0; }

 private:
  static bool valid(const VirtualDisplaySettings& settings) {
    if (settings.modes.empty()) return false;
    for (const auto& m : settings.modes) {
      if (m.width == 0 || m.height == 0 || m.width > 16384 || m.height > 16384) return false;
    }
    return true;
  }

  // For callers that may wait on the calling thread: the same steps as
  // bringOnline(), waited for.
  bool bringOnlineNow(const VirtualDisplaySettings& settings) {
    auto& impl = *impl_;
    std::shared_ptr<Opening> opening = impl.prepare(descriptor_, settings);
    MonitorMaker::Made made;
    const MonitorMaker maker = impl.maker();
    impl.opener->sync([&] { made = maker.make(opening->slot, opening->request); });
    if (!made.monitor) {
      base::log("displays: no virtual monitor (" + made.whyNot + ")");
      impl.finish(opening, 0);
      return false;
    }
    impl.adopt(opening, std::move(made.monitor), made.connector);
    id_ = opening->id;
    return true;
  }

  // The stream closes on the opener thread; the compositor takes the
  // monitor away in its own time, and the display is listed until it has.
  void remove() {
    auto& impl = *impl_;
    const DisplayId id = displayId();
    std::shared_ptr<PortalVirtualMonitor> monitor;
    std::string connector;
    {
      std::lock_guard guard(impl.lock);
      auto record = impl.records.find(id);
      if (record == impl.records.end()) return;
      record->second.leaving = true;
      record->second.asked.reset();
      monitor = std::move(record->second.monitor);
      connector = record->second.connector;
    }
    impl.options.monitors->remove(id);
    impl.closeAside(std::move(monitor), std::move(connector));
    impl.forgetGone();
    impl.postRefresh();
  }

  std::shared_ptr<PortalDisplayServer::Impl> impl_;
  VirtualDisplayDescriptor descriptor_;
  DisplayId id_ = 0;  // made by applySettings()
  std::shared_ptr<Opening> opening_;  // made by bringOnline()
};

}  // namespace

DisplayId PortalDisplayServer::idOf(const std::string& connector) {
  return waylandOutputNumber(waylandOutputSeed(connector, 0, 0));
}

std::shared_ptr<PortalDisplayServer> PortalDisplayServer::connect(base::MainQueue& queue, Options options,
                                                                  std::string& whyNot) {
  auto impl = std::make_shared<Impl>();
  impl->queue = &queue;
  impl->mainLink->queue = &queue;
  impl->options = std::move(options);
  if (!impl->options.monitors) impl->options.monitors = std::make_shared<VirtualMonitors>();
  if (!impl->options.consent) impl->options.consent = std::make_shared<MemoryConsentStore>();
  std::weak_ptr<Impl> weak = impl;
  // Runs on the owner thread of the bus: only hands the news to the main one.
  impl->link = MutterDisplayThread::start(
      impl->options.busAddress,
      [weak, &queue] {
        queue.post([weak] {
          if (auto self = weak.lock()) self->published();
        });
      },
      whyNot);
  if (!impl->link) return nullptr;

  std::string noPortal;
  if (auto portal = PortalScreenCast::connect(impl->options.busAddress, noPortal)) {
    if (auto properties = portal->properties()) {
      const bool gnome = impl->options.desktop.find("GNOME") != std::string::npos;
      if (properties->sourceTypes & kPortalVirtual) {
        impl->virtualAvailable = true;
        impl->virtualTypes = kPortalVirtual;
      } else if (gnome && properties->version >= 4 && (properties->sourceTypes & kPortalMonitor)) {
        // Its portal checks the types against what it advertises.
        impl->virtualAvailable = true;
        impl->virtualTypes = kPortalVirtual | kPortalMonitor;
        impl->gnomeConsent = true;
      }
    }
  }
  if (!impl->virtualAvailable) base::log("displays: the screen-cast portal makes no virtual monitors here");
  impl->seen = impl->displays();
  return std::shared_ptr<PortalDisplayServer>(new PortalDisplayServer(std::move(impl)));
}

PortalDisplayServer::PortalDisplayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PortalDisplayServer::~PortalDisplayServer() = default;

bool PortalDisplayServer::virtualDisplaysAvailable() const { return impl_->virtualAvailable; }

std::optional<std::vector<DisplayId>> PortalDisplayServer::onlineDisplays() {
  std::vector<DisplayId> ids;
  for (const auto& info : impl_->displays()) ids.push_back(info.id);
  return ids;
}

std::optional<std::vector<DisplayId>> PortalDisplayServer::activeDisplays() {
  std::vector<DisplayId> ids;
  for (const auto& info : impl_->displays()) {
    if (info.active) ids.push_back(info.id);
  }
  return ids;
}

std::optional<DisplayInfo> PortalDisplayServer::display(DisplayId id) {
  for (auto& info : impl_->displays()) {
    if (info.id == id) return info;
  }
  return std::nullopt;
}

std::optional<std::vector<DisplayInfo>> PortalDisplayServer::onlineDisplayInfos() { return impl_->displays(); }

std::optional<std::vector<DisplayMode>> PortalDisplayServer::allModes(std::uint32_t displayID) const {
  auto state = impl_->state();
  std::lock_guard guard(impl_->lock);
  for (const auto& monitor : state->monitors) {
    if (idOf(monitor.connector) == displayID) return impl_->modesOf(*state, monitor);
  }
  return std::nullopt;
}

std::optional<DisplayMode> PortalDisplayServer::currentMode(std::uint32_t displayID) const {
  for (auto& info : impl_->displays()) {
    if (info.id == displayID) return info.mode;
  }
  return std::nullopt;
}

std::unique_ptr<DisplayConfiguration> PortalDisplayServer::beginConfiguration(DisplayError& error) {
  error = kDisplaySuccess;
  return std::make_unique<PortalConfiguration>(impl_);
}

bool PortalDisplayServer::configuring() const {
  std::lock_guard guard(impl_->lock);
  return impl_->change.has_value();
}

std::unique_ptr<VirtualDisplay> PortalDisplayServer::createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) {
  if (!impl_->virtualAvailable) return nullptr;
  return std::make_unique<PortalVirtualDisplay>(impl_, descriptor);
}

void PortalDisplayServer::refresh() { impl_->refresh(); }

}  // namespace pelorin::platform
