#include "platform/display/portal/portal_display_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>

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
// thread, then the compositor lists the monitor. Main thread, but for what
// the opener thread is handed by value.
struct Opening {
  Record record;
  PortalVirtualMonitor::Request request;
  std::set<std::string> known;  // connectors that are not this monitor's
  int slot = 0;  // of its consent
  VirtualDisplay::Online online;
  std::shared_ptr<PortalVirtualMonitor> monitor;  // once the stream is open
  base::MainQueue::TimerId limit = 0;
  DisplayId id = 0;
  bool abandoned = false;  // its display went first
  bool finished = false;
};

bool shows(const MutterDisplayState& state, const std::string& connector, int width, int height) {
  const MutterMonitor* monitor = state.monitor(connector);
  const MutterMode* mode = monitor ? monitor->currentMode() : nullptr;
  return mode && mode->width == width && mode->height == height && state.logicalOf(connector);
}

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
  std::unique_ptr<MutterDisplayThread> link;
  bool virtualAvailable = false;
  std::uint32_t virtualTypes = kPortalVirtual;
  bool gnomeConsent = false;  // tokens are written for GNOME's portal

  mutable std::mutex lock;  // guards records and change
  std::map<DisplayId, Record> records;
  std::optional<Change> change;

  // Main thread only.
  std::vector<std::shared_ptr<Opening>> openings;  // streams open, monitors not listed yet
  std::set<int> openingSlots;                      // consent slots of monitors on their way
  std::vector<DisplayInfo> seen;
  bool refreshPosted = false;
  std::uint64_t changes = 0;
  std::atomic<bool> layoutPosted{false};

  // Opens the portal's streams of new monitors: the portal's answers are
  // waited for there, never on the main thread. Destroyed first.
  base::SerialQueue opener{"app.pelorin.virtual-monitors"};

  ~Impl() {
    if (change && change->limit) queue->cancel(change->limit);
    for (const auto& opening : openings) {
      if (opening->limit) queue->cancel(opening->limit);
    }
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
      self->seeOpened();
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
      // Each monitor gets the whole limit for its own resize.
      if (next) change->limit = armLimit(change->number);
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
      // A layout already sent waits for its answer.
      if (change->sent) return;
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

  // The slot's kept consent. Where we write GNOME's, a fresh one in place
  // of none or of one its portal cannot restore as a virtual monitor (lost
  // by the permission store, or kept with other restore data): the portal
  // would ask in its dialog, which offers no virtual monitor, and its
  // backend (43) dies when the request ends while the dialog is up.
  std::string tokenFor(int slot) {
    const std::string key = "virtual:" + std::to_string(slot);
    std::string token = options.consent->token(key);
    if (gnomeConsent && (token.empty() || !gnomeConsentRestorable(options.busAddress, token))) {
      token = grantGnomeVirtualMonitor(options.busAddress);
      // Empty when none could be written: the lost one goes all the same.
      options.consent->remember(key, token);
    }
    return token;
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
    for (const auto& monitor : state()->monitors) opening->known.insert(monitor.connector);
    PortalVirtualMonitor::Request& request = opening->request;
    request.busAddress = options.busAddress;
    request.types = virtualTypes;
    request.width = static_cast<int>(settings.modes[start].width);
    request.height = static_cast<int>(settings.modes[start].height);
    request.maxFramesPerSecond = std::max(1, static_cast<int>(settings.modes[start].refreshRate));
    return opening;
  }

  // On a thread that may wait (never the main one): the slot's consent,
  // then the portal's stream. Reads only what connect() set.
  std::shared_ptr<PortalVirtualMonitor> openStream(int slot, PortalVirtualMonitor::Request request,
                                                   std::string& whyNot) {
    request.restoreToken = tokenFor(slot);
    std::shared_ptr<PortalVirtualMonitor> monitor = PortalVirtualMonitor::open(request, kPortalLimit, whyNot);
    if (monitor && !monitor->restoreToken().empty()) {
      options.consent->remember("virtual:" + std::to_string(slot), monitor->restoreToken());
    }
    return monitor;
  }

  // The monitor the compositor added for `opening`, once it shows the
  // stream's size; empty before. The first one not known before is it.
  static std::string connectorOf(const MutterDisplayState& state, const Opening& opening) {
    for (const auto& m : state.monitors) {
      if (opening.known.count(m.connector)) continue;
      const bool ready = shows(state, m.connector, opening.request.width, opening.request.height);
      return ready ? m.connector : std::string();
    }
    return {};
  }

  // Main thread: starts a new monitor; `opening->online` hears the outcome.
  void open(const std::shared_ptr<Opening>& opening) {
    std::weak_ptr<Impl> weak = weak_from_this();
    // The opener thread only carries the opening back: it is the main thread's.
    opener.async([this, weak, queue = queue, opening, slot = opening->slot, request = opening->request]() mutable {
      std::string whyNot;
      std::shared_ptr<PortalVirtualMonitor> monitor = openStream(slot, request, whyNot);
      // Should the server be gone by then, the monitor closes with this task.
      queue->post([weak, opening = std::move(opening), monitor = std::move(monitor), whyNot] {
        if (auto self = weak.lock()) self->opened(opening, monitor, whyNot);
      });
    });
  }

  void opened(const std::shared_ptr<Opening>& opening, std::shared_ptr<PortalVirtualMonitor> monitor,
              const std::string& whyNot) {
    if (!monitor) {
      base::log("displays: no virtual monitor (" + whyNot + ")");
      finish(opening, 0);
      return;
    }
    if (opening->abandoned) {
      closeAside(std::move(monitor));
      finish(opening, 0);
      return;
    }
    opening->monitor = std::move(monitor);
    openings.push_back(opening);
    std::weak_ptr<Impl> weak = weak_from_this();
    opening->limit = queue->postAfter(kMonitorLimit, [weak, opening] {
      if (auto self = weak.lock()) self->notShown(opening);
    });
    seeOpened();
  }

  // Main thread, at each published layout: the monitors on their way that
  // the compositor now lists.
  void seeOpened() {
    if (openings.empty()) return;
    auto now = state();
    for (const auto& opening : std::vector(openings)) {
      const std::string connector = connectorOf(*now, *opening);
      if (!connector.empty()) adopt(opening, connector);
    }
  }

  void notShown(const std::shared_ptr<Opening>& opening) {
    opening->limit = 0;
    base::log("displays: the compositor showed no virtual monitor of " + std::to_string(opening->request.width) +
              " × " + std::to_string(opening->request.height));
    drop(opening);
  }

  // Main thread: the display of a monitor on its way went first.
  void abandon(const std::shared_ptr<Opening>& opening) {
    opening->abandoned = true;
    // Still on the opener thread: opened() closes it.
    if (opening->monitor) drop(opening);
  }

  void drop(const std::shared_ptr<Opening>& opening) {
    if (opening->limit) queue->cancel(opening->limit);
    opening->limit = 0;
    std::erase(openings, opening);
    if (opening->monitor) closeAside(std::move(opening->monitor));
    opening->monitor.reset();
    finish(opening, 0);
  }

  // The portal's close waits for its answer: on the opener thread, never the
  // main one.
  void closeAside(std::shared_ptr<PortalVirtualMonitor> monitor) {
    opener.async([monitor = std::move(monitor)] { monitor->close(); });
  }

  // The compositor lists the new monitor: it is a display from now on.
  void adopt(const std::shared_ptr<Opening>& opening, const std::string& connector) {
    if (opening->limit) queue->cancel(opening->limit);
    opening->limit = 0;
    std::erase(openings, opening);
    for (const auto& other : openings) other->known.insert(connector);
    Record record = std::move(opening->record);
    record.connector = connector;
    record.monitor = opening->monitor;
    const DisplayId id = idOf(connector);
    {
      std::lock_guard guard(lock);
      records[id] = std::move(record);
    }
    options.monitors->add(id, opening->monitor);
    opening->monitor.reset();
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
  // bringOnline() without the opener thread.
  bool bringOnlineNow(const VirtualDisplaySettings& settings) {
    auto& impl = *impl_;
    std::shared_ptr<Opening> opening = impl.prepare(descriptor_, settings);
    std::string whyNot;
    opening->monitor = impl.openStream(opening->slot, opening->request, whyNot);
    if (!opening->monitor) {
      base::log("displays: no virtual monitor (" + whyNot + ")");
      impl.finish(opening, 0);
      return false;
    }
    // The compositor adds the monitor once the stream has its size.
    std::string connector;
    impl.link->waitFor(
        [&](const MutterDisplayState& state) {
          connector = PortalDisplayServer::Impl::connectorOf(state, *opening);
          return !connector.empty();
        },
        kMonitorLimit);
    if (connector.empty()) {
      base::log("displays: the compositor showed no virtual monitor of " + std::to_string(opening->request.width) +
                " × " + std::to_string(opening->request.height));
      impl.drop(opening);
      return false;
    }
    impl.adopt(opening, connector);
    id_ = opening->id;
    return true;
  }

  // The stream closes now; the compositor takes the monitor away in its own
  // time, and the display is listed until it has.
  void remove() {
    auto& impl = *impl_;
    const DisplayId id = displayId();
    std::shared_ptr<PortalVirtualMonitor> monitor;
    {
      std::lock_guard guard(impl.lock);
      auto record = impl.records.find(id);
      if (record == impl.records.end()) return;
      record->second.leaving = true;
      record->second.asked.reset();
      monitor = std::move(record->second.monitor);
    }
    impl.options.monitors->remove(id);
    monitor->close();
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
