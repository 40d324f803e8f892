#include "platform/display/portal/portal_display_server.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "base/log.h"
#include "platform/capture/portal/wayland_outputs.h"
#include "platform/display/portal/gnome_virtual_consent.h"
#include "platform/display/portal/mutter_display_config.h"

namespace pelorin::platform {
namespace {

using namespace std::chrono_literals;

// How long the compositor may take to show, resize or remove a monitor. A
// busy machine's compositor has been seen to take more than 5 s for one.
constexpr auto kMonitorLimit = 15s;
constexpr auto kPoll = 100ms;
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
};

}  // namespace

struct PortalDisplayServer::Impl : std::enable_shared_from_this<PortalDisplayServer::Impl> {
  base::MainQueue* queue = nullptr;
  Options options;
  std::unique_ptr<MutterDisplayConfig> config;
  base::MainQueue::WatchId watch = 0;
  bool virtualAvailable = false;
  std::uint32_t virtualTypes = kPortalVirtual;
  bool gnomeConsent = false;  // tokens are written for GNOME's portal
  std::map<DisplayId, Record> records;
  std::vector<DisplayInfo> seen;
  bool refreshPosted = false;

  ~Impl() {
    if (watch) queue->unwatch(watch);
  }

  const Record* recordOf(const std::string& connector) const {
    for (const auto& [id, record] : records) {
      if (record.connector == connector) return &record;
    }
    return nullptr;
  }

  static const MutterLogicalMonitor* mainLogical(const MutterDisplayState& state) {
    for (const auto& logical : state.logicalMonitors) {
      if (logical.primary) return &logical;
    }
    return state.logicalMonitors.empty() ? nullptr : &state.logicalMonitors.front();
  }

  double scaleOf(const MutterDisplayState& state, const std::string& connector) const {
    const MutterLogicalMonitor* logical = state.logicalOf(connector);
    return logical && state.layoutMode == 1 && logical->scale > 0 ? logical->scale : 1.0;
  }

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

  std::optional<DisplayMode> currentModeOf(const MutterDisplayState& state, const MutterMonitor& monitor) const {
    const MutterMode* current = monitor.currentMode();
    if (!current) return std::nullopt;
    if (const Record* record = recordOf(monitor.connector)) {
      // The monitor shows the point size; the pixel size is recorded.
      const std::int64_t w = current->width, h = current->height;
      std::size_t index = record->currentIndex;
      for (std::size_t i = 0; i < record->settings.modes.size(); ++i) {
        if (record->settings.modes[i].width == w && record->settings.modes[i].height == h) {
          index = i;
          break;
        }
      }
      return DisplayMode{modeId(index, record->scale), w, h, record->scale * w, record->scale * h, current->refreshRate};
    }
    const double scale = scaleOf(state, monitor.connector);
    const std::size_t index = static_cast<std::size_t>(current - monitor.modes.data());
    return DisplayMode{modeId(index, 1), static_cast<std::int64_t>(current->width / scale),
                       static_cast<std::int64_t>(current->height / scale), current->width, current->height,
                       current->refreshRate};
  }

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
    return list;
  }

  void refresh() {
    if (config) config->process();
    auto state = config ? config->read() : std::nullopt;
    if (!state) return;
    auto now = displaysOf(*state);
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

  // Reads the layout again at each MonitorsChanged (and every kPoll
  // without one) until `done` holds or the limit passes; polling faster
  // would only keep the compositor busy answering.
  bool waitFor(const std::function<bool(const MutterDisplayState&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kMonitorLimit;
    for (;;) {
      auto state = config->read();
      if (state && done(*state)) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      config->waitForChange(std::min<std::chrono::milliseconds>(
          kPoll, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms));
    }
  }

  static bool shows(const MutterDisplayState& state, const std::string& connector, int width, int height) {
    const MutterMonitor* monitor = state.monitor(connector);
    const MutterMode* mode = monitor ? monitor->currentMode() : nullptr;
    return mode && mode->width == width && mode->height == height && state.logicalOf(connector);
  }

  // Resizes a virtual display's monitor and waits until the compositor shows it.
  bool resize(Record& record, std::size_t index, std::int64_t scale) {
    if (index >= record.settings.modes.size()) return false;
    const int width = static_cast<int>(record.settings.modes[index].width);
    const int height = static_cast<int>(record.settings.modes[index].height);
    auto state = config->read();
    if (!state) return false;
    if (!shows(*state, record.connector, width, height)) {
      if (!record.monitor->resize(width, height)) return false;
      if (!waitFor([&](const MutterDisplayState& s) { return shows(s, record.connector, width, height); })) {
        base::log("displays: the compositor did not resize the virtual monitor " + record.connector);
        return false;
      }
    }
    record.currentIndex = index;
    record.scale = scale;
    return true;
  }

  int freeConsentSlot() const {
    std::set<int> used;
    for (const auto& [id, record] : records) used.insert(record.consentSlot);
    int slot = 0;
    while (used.count(slot)) ++slot;
    return slot;
  }

  // The slot's kept consent. Where we write GNOME's, a fresh one in place
  // of none or of one the permission store no longer holds: its portal
  // would ask in its dialog, which offers no virtual monitor.
  std::string tokenFor(int slot) {
    const std::string key = "virtual:" + std::to_string(slot);
    std::string token = options.consent->token(key);
    if (gnomeConsent && (token.empty() || !gnomeConsentKept(options.busAddress, token))) {
      token = grantGnomeVirtualMonitor(options.busAddress);
      // Empty when none could be written: the lost one goes all the same.
      options.consent->remember(key, token);
    }
    return token;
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

  DisplayError complete(ConfigureOption) override {
    if (done_) return kDisplayFailure;
    done_ = true;
    auto& impl = *impl_;
    // Virtual monitors take their new size first: the layout is built on
    // the sizes the compositor then shows.
    for (const auto& [id, mode] : modes_) {
      auto record = impl.records.find(id);
      if (record == impl.records.end()) continue;
      if (!impl.resize(record->second, modeIndex(mode.id), modeScale(mode.id))) {
        impl.postRefresh();
        return kDisplayCannotComplete;
      }
    }
    auto state = impl.config->read();
    if (!state) return kDisplayCannotComplete;
    const MutterLogicalMonitor* main = PortalDisplayServer::Impl::mainLogical(*state);
    const int ox = main ? main->x : 0, oy = main ? main->y : 0;
    std::vector<MutterLogicalConfig> layout;
    bool newMain = false;
    for (const auto& logical : state->logicalMonitors) {
      MutterLogicalConfig entry;
      entry.x = logical.x - ox;
      entry.y = logical.y - oy;
      entry.scale = logical.scale;
      entry.transform = logical.transform;
      entry.primary = logical.primary;
      for (const auto& connector : logical.connectors) {
        const MutterMonitor* monitor = state->monitor(connector);
        const MutterMode* current = monitor ? monitor->currentMode() : nullptr;
        if (!current) return kDisplayCannotComplete;
        std::string mode = current->id;
        const DisplayId id = PortalDisplayServer::idOf(connector);
        if (auto asked = modes_.find(id); asked != modes_.end() && !impl.records.count(id)) {
          const std::size_t index = modeIndex(asked->second.id);
          if (index >= monitor->modes.size()) return kDisplayIllegalArgument;
          mode = monitor->modes[index].id;
        }
        if (auto origin = origins_.find(id); origin != origins_.end()) {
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
    std::string whyNot;
    const bool applied = impl.config->apply(state->serial, layout, whyNot);
    if (!applied) base::log("displays: the compositor refused the layout (" + whyNot + ")");
    impl.postRefresh();
    return applied ? kDisplaySuccess : kDisplayCannotComplete;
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
    if (id_ != 0) remove();
  }

  bool applySettings(const VirtualDisplaySettings& settings) override {
    if (settings.modes.empty()) return false;
    for (const auto& m : settings.modes) {
      if (m.width == 0 || m.height == 0 || m.width > 16384 || m.height > 16384) return false;
    }
    if (id_ == 0) return bringOnline(settings);
    auto record = impl_->records.find(id_);
    if (record == impl_->records.end()) return false;
    const VirtualDisplaySettings before = record->second.settings;
    record->second.settings = settings;
    if (!impl_->resize(record->second, 0, settings.hiDPI ? 2 : 1)) {
      record->second.settings = before;
      return false;
    }
    impl_->postRefresh();
    return true;
  }

  DisplayId displayId() const override { return id_; }

 private:
  bool bringOnline(const VirtualDisplaySettings& settings) {
    auto& impl = *impl_;
    auto before = impl.config->read();
    if (!before) return false;
    std::set<std::string> known;
    for (const auto& monitor : before->monitors) known.insert(monitor.connector);

    Record record;
    record.descriptor = descriptor_;
    record.settings = settings;
    record.scale = settings.hiDPI ? 2 : 1;
    record.uuid = displayUuidFromSeed("virtual:" + std::to_string(descriptor_.vendor) + ":" +
                                      std::to_string(descriptor_.product) + ":" + std::to_string(descriptor_.serial));
    record.consentSlot = impl.freeConsentSlot();
    PortalVirtualMonitor::Request request;
    request.busAddress = impl.options.busAddress;
    request.types = impl.virtualTypes;
    request.restoreToken = impl.tokenFor(record.consentSlot);
    request.width = static_cast<int>(settings.modes[0].width);
    request.height = static_cast<int>(settings.modes[0].height);
    request.maxFramesPerSecond = std::max(1, static_cast<int>(settings.modes[0].refreshRate));
    std::string whyNot;
    std::shared_ptr<PortalVirtualMonitor> monitor = PortalVirtualMonitor::open(request, kPortalLimit, whyNot);
    if (!monitor) {
      base::log("displays: no virtual monitor (" + whyNot + ")");
      return false;
    }
    if (!monitor->restoreToken().empty()) {
      impl.options.consent->remember("virtual:" + std::to_string(record.consentSlot), monitor->restoreToken());
    }
    // The compositor adds the monitor once the stream has its size.
    std::string connector;
    const bool shown = impl.waitFor([&](const MutterDisplayState& state) {
      for (const auto& m : state.monitors) {
        if (known.count(m.connector)) continue;
        connector = m.connector;
        return PortalDisplayServer::Impl::shows(state, connector, request.width, request.height);
      }
      return false;
    });
    if (!shown) {
      base::log("displays: the compositor showed no virtual monitor of " + std::to_string(request.width) + " × " +
                std::to_string(request.height));
      monitor->close();
      return false;
    }
    record.connector = connector;
    record.monitor = monitor;
    id_ = PortalDisplayServer::idOf(connector);
    impl.records[id_] = std::move(record);
    impl.options.monitors->add(id_, monitor);
    impl.postRefresh();
    return true;
  }

  void remove() {
    auto& impl = *impl_;
    auto record = impl.records.find(id_);
    if (record == impl.records.end()) return;
    const std::string connector = record->second.connector;
    impl.options.monitors->remove(id_);
    record->second.monitor->close();
    impl.records.erase(record);
    if (!impl.waitFor([&](const MutterDisplayState& state) { return !state.monitor(connector); })) {
      base::log("displays: the virtual monitor " + connector + " outlived its stream");
    }
    impl.postRefresh();
  }

  std::shared_ptr<PortalDisplayServer::Impl> impl_;
  VirtualDisplayDescriptor descriptor_;
  DisplayId id_ = 0;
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
  impl->config = MutterDisplayConfig::connect(impl->options.busAddress, whyNot);
  if (!impl->config) return nullptr;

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

  if (auto state = impl->config->read()) impl->seen = impl->displaysOf(*state);
  std::weak_ptr<Impl> weak = impl;
  impl->watch = queue.watch(impl->config->fd(), base::MainQueue::kReadable, [weak](unsigned) {
    auto self = weak.lock();
    if (self && self->config->process()) self->refresh();
  });
  return std::shared_ptr<PortalDisplayServer>(new PortalDisplayServer(std::move(impl)));
}

PortalDisplayServer::PortalDisplayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PortalDisplayServer::~PortalDisplayServer() = default;

bool PortalDisplayServer::virtualDisplaysAvailable() const { return impl_->virtualAvailable; }

std::optional<std::vector<DisplayId>> PortalDisplayServer::onlineDisplays() {
  auto state = impl_->config->read();
  if (!state) return std::nullopt;
  std::vector<DisplayId> ids;
  for (const auto& monitor : state->monitors) ids.push_back(idOf(monitor.connector));
  return ids;
}

std::optional<std::vector<DisplayId>> PortalDisplayServer::activeDisplays() {
  auto state = impl_->config->read();
  if (!state) return std::nullopt;
  std::vector<DisplayId> ids;
  for (const auto& monitor : state->monitors) {
    if (state->logicalOf(monitor.connector)) ids.push_back(idOf(monitor.connector));
  }
  return ids;
}

std::optional<DisplayInfo> PortalDisplayServer::display(DisplayId id) {
  auto list = onlineDisplayInfos();
  if (!list) return std::nullopt;
  for (auto& info : *list) {
    if (info.id == id) return info;
  }
  return std::nullopt;
}

std::optional<std::vector<DisplayInfo>> PortalDisplayServer::onlineDisplayInfos() {
  auto state = impl_->config->read();
  if (!state) return std::nullopt;
  return impl_->displaysOf(*state);
}

std::optional<std::vector<DisplayMode>> PortalDisplayServer::allModes(std::uint32_t displayID) const {
  auto state = impl_->config->read();
  if (!state) return std::nullopt;
  for (const auto& monitor : state->monitors) {
    if (idOf(monitor.connector) == displayID) return impl_->modesOf(*state, monitor);
  }
  return std::nullopt;
}

std::optional<DisplayMode> PortalDisplayServer::currentMode(std::uint32_t displayID) const {
  auto state = impl_->config->read();
  if (!state) return std::nullopt;
  for (const auto& monitor : state->monitors) {
    if (idOf(monitor.connector) == displayID) return impl_->currentModeOf(*state, monitor);
  }
  return std::nullopt;
}

std::unique_ptr<DisplayConfiguration> PortalDisplayServer::beginConfiguration(DisplayError& error) {
  error = kDisplaySuccess;
  return std::make_unique<PortalConfiguration>(impl_);
}

std::unique_ptr<VirtualDisplay> PortalDisplayServer::createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) {
  if (!impl_->virtualAvailable) return nullptr;
  return std::make_unique<PortalVirtualDisplay>(impl_, descriptor);
}

void PortalDisplayServer::refresh() { impl_->refresh(); }

}  // namespace pelorin::platform
