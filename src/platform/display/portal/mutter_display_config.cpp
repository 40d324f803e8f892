#include "platform/display/portal/mutter_display_config.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>

#include "platform/capture/portal/session_bus.h"

namespace pelorin::platform {
namespace {

constexpr const char* kName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kPath = "/org/gnome/Mutter/DisplayConfig";

// Walks an a{sv}; `entry` reads the variant of the keys it knows and
// returns true, the others are skipped.
bool readProperties(sd_bus_message* m, const std::function<bool(const char* key)>& entry) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return false;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read_basic(m, 's', &key) <= 0 || !key) return false;
    if (!entry(key) && sd_bus_message_skip(m, "v") < 0) return false;
    if (sd_bus_message_exit_container(m) < 0) return false;
  }
  return sd_bus_message_exit_container(m) >= 0;
}

// A variant holding one basic value of `type`, read into `out`.
template <typename T>
bool readVariant(sd_bus_message* m, char type, T& out) {
  const char contents[2] = {type, 0};
  char peeked = 0;
  const char* inside = nullptr;
  if (sd_bus_message_peek_type(m, &peeked, &inside) <= 0 || peeked != 'v' || !inside ||
      std::strcmp(inside, contents) != 0) {
    return false;
  }
  if (sd_bus_message_enter_container(m, 'v', contents) <= 0) return false;
  const bool ok = sd_bus_message_read_basic(m, type, &out) > 0;
  return sd_bus_message_exit_container(m) >= 0 && ok;
}

std::string text(const char* value) { return value ? value : ""; }

bool readSpec(sd_bus_message* m, std::string& connector, std::string* vendor, std::string* product,
              std::string* serial) {
  const char *c = nullptr, *v = nullptr, *p = nullptr, *s = nullptr;
  if (sd_bus_message_read(m, "(ssss)", &c, &v, &p, &s) <= 0) return false;
  connector = text(c);
  if (vendor) *vendor = text(v);
  if (product) *product = text(p);
  if (serial) *serial = text(s);
  return true;
}

bool readMonitor(sd_bus_message* m, MutterMonitor& monitor) {
  if (!readSpec(m, monitor.connector, &monitor.vendor, &monitor.product, &monitor.serial)) return false;
  if (sd_bus_message_enter_container(m, 'a', "(siiddada{sv})") <= 0) return false;
  while (sd_bus_message_enter_container(m, 'r', "siiddada{sv}") > 0) {
    MutterMode mode;
    const char* id = nullptr;
    double preferredScale = 1;
    if (sd_bus_message_read(m, "siidd", &id, &mode.width, &mode.height, &mode.refreshRate, &preferredScale) <= 0 ||
        sd_bus_message_skip(m, "ad") < 0) {
      return false;
    }
    mode.id = text(id);
    const bool ok = readProperties(m, [&](const char* key) {
      if (std::strcmp(key, "is-current") == 0) {
        int current = 0;
        if (!readVariant(m, 'b', current)) return false;
        mode.current = current != 0;
        return true;
      }
      return false;
    });
    if (!ok || sd_bus_message_exit_container(m) < 0) return false;
    monitor.modes.push_back(std::move(mode));
  }
  if (sd_bus_message_exit_container(m) < 0) return false;
  return readProperties(m, [&](const char* key) {
    if (std::strcmp(key, "is-builtin") == 0) {
      int builtin = 0;
      if (!readVariant(m, 'b', builtin)) return false;
      monitor.builtin = builtin != 0;
      return true;
    }
    if (std::strcmp(key, "display-name") == 0) {
      const char* name = nullptr;
      if (!readVariant(m, 's', name)) return false;
      monitor.displayName = text(name);
      return true;
    }
    return false;
  });
}

bool readLogical(sd_bus_message* m, MutterLogicalMonitor& logical) {
  int primary = 0;
  if (sd_bus_message_read(m, "iidub", &logical.x, &logical.y, &logical.scale, &logical.transform, &primary) <= 0) {
    return false;
  }
  logical.primary = primary != 0;
  if (sd_bus_message_enter_container(m, 'a', "(ssss)") <= 0) return false;
  std::string connector;
  while (readSpec(m, connector, nullptr, nullptr, nullptr)) logical.connectors.push_back(connector);
  if (sd_bus_message_exit_container(m) < 0) return false;
  return sd_bus_message_skip(m, "a{sv}") >= 0;
}

}  // namespace

const MutterMode* MutterMonitor::currentMode() const {
  for (const auto& mode : modes) {
    if (mode.current) return &mode;
  }
  return nullptr;
}

const MutterMonitor* MutterDisplayState::monitor(const std::string& connector) const {
  for (const auto& m : monitors) {
    if (m.connector == connector) return &m;
  }
  return nullptr;
}

const MutterLogicalMonitor* MutterDisplayState::logicalOf(const std::string& connector) const {
  for (const auto& logical : logicalMonitors) {
    for (const auto& c : logical.connectors) {
      if (c == connector) return &logical;
    }
  }
  return nullptr;
}

std::pair<int, int> MutterDisplayState::logicalSize(const MutterLogicalMonitor& logical) const {
  const MutterMonitor* shown = logical.connectors.empty() ? nullptr : monitor(logical.connectors.front());
  const MutterMode* mode = shown ? shown->currentMode() : nullptr;
  if (!mode) return {0, 0};
  int width = mode->width, height = mode->height;
  // Odd transforms turn the monitor a quarter.
  if (logical.transform % 2 == 1) std::swap(width, height);
  if (layoutMode == 1 && logical.scale > 0) {
    width = static_cast<int>(std::lround(width / logical.scale));
    height = static_cast<int>(std::lround(height / logical.scale));
  }
  return {width, height};
}

std::unique_ptr<MutterDisplayConfig> MutterDisplayConfig::connect(const std::string& busAddress, std::string& whyNot) {
  sd_bus* bus = openSessionBus(busAddress, whyNot);
  if (!bus) return nullptr;
  std::unique_ptr<MutterDisplayConfig> config(new MutterDisplayConfig(bus));
  if (!config->read()) {
    whyNot = "no GNOME display configuration on the session bus";
    return nullptr;
  }
  return config;
}

MutterDisplayConfig::MutterDisplayConfig(sd_bus* bus) : bus_(bus) {
  sd_bus_set_method_call_timeout(bus_, 5'000'000);
  sd_bus_match_signal(
      bus_, &changedSlot_, kName, kPath, kName, "MonitorsChanged",
      [](sd_bus_message*, void* self, sd_bus_error*) {
        static_cast<MutterDisplayConfig*>(self)->changed_ = true;
        return 0;
      },
      this);
}

MutterDisplayConfig::~MutterDisplayConfig() {
  sd_bus_slot_unref(changedSlot_);
  sd_bus_flush_close_unref(bus_);
}

std::optional<MutterDisplayState> MutterDisplayConfig::read() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus_, kName, kPath, kName, "GetCurrentState", &error, &reply, "");
  sd_bus_error_free(&error);
  if (r < 0) return std::nullopt;
  MutterDisplayState state;
  bool ok = sd_bus_message_read_basic(reply, 'u', &state.serial) > 0 &&
            sd_bus_message_enter_container(reply, 'a', "((ssss)a(siiddada{sv})a{sv})") > 0;
  while (ok && sd_bus_message_enter_container(reply, 'r', "(ssss)a(siiddada{sv})a{sv}") > 0) {
    MutterMonitor monitor;
    ok = readMonitor(reply, monitor) && sd_bus_message_exit_container(reply) >= 0;
    if (ok) state.monitors.push_back(std::move(monitor));
  }
  ok = ok && sd_bus_message_exit_container(reply) >= 0 &&
       sd_bus_message_enter_container(reply, 'a', "(iiduba(ssss)a{sv})") > 0;
  while (ok && sd_bus_message_enter_container(reply, 'r', "iiduba(ssss)a{sv}") > 0) {
    MutterLogicalMonitor logical;
    ok = readLogical(reply, logical) && sd_bus_message_exit_container(reply) >= 0;
    if (ok) state.logicalMonitors.push_back(std::move(logical));
  }
  ok = ok && sd_bus_message_exit_container(reply) >= 0 && readProperties(reply, [&](const char* key) {
         if (std::strcmp(key, "layout-mode") == 0) return readVariant(reply, 'u', state.layoutMode);
         return false;
       });
  sd_bus_message_unref(reply);
  if (!ok) return std::nullopt;
  return state;
}

bool MutterDisplayConfig::apply(std::uint32_t serial, const std::vector<MutterLogicalConfig>& layout,
                                std::string& whyNot) {
  sd_bus_message* call = nullptr;
  bool built = sd_bus_message_new_method_call(bus_, &call, kName, kPath, kName, "ApplyMonitorsConfig") >= 0 &&
               // 1: temporary, for this session only.
               sd_bus_message_append(call, "uu", serial, 1u) >= 0 &&
               sd_bus_message_open_container(call, 'a', "(iiduba(ssa{sv}))") >= 0;
  for (const auto& logical : layout) {
    if (!built) break;
    built = sd_bus_message_open_container(call, 'r', "iiduba(ssa{sv})") >= 0 &&
            sd_bus_message_append(call, "iidub", logical.x, logical.y, logical.scale, logical.transform,
                                  static_cast<int>(logical.primary)) >= 0 &&
            sd_bus_message_open_container(call, 'a', "(ssa{sv})") >= 0;
    for (const auto& [connector, mode] : logical.monitors) {
      built = built && sd_bus_message_append(call, "(ssa{sv})", connector.c_str(), mode.c_str(), 0) >= 0;
    }
    built = built && sd_bus_message_close_container(call) >= 0 && sd_bus_message_close_container(call) >= 0;
  }
  built = built && sd_bus_message_close_container(call) >= 0 && sd_bus_message_append(call, "a{sv}", 0) >= 0;
  bool ok = false;
  if (built) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ok = sd_bus_call(bus_, call, 0, &error, nullptr) >= 0;
    if (!ok) whyNot = error.message ? error.message : "ApplyMonitorsConfig failed";
    sd_bus_error_free(&error);
  } else {
    whyNot = "could not build the configuration";
  }
  sd_bus_message_unref(call);
  return ok;
}

int MutterDisplayConfig::fd() const { return sd_bus_get_fd(bus_); }

int MutterDisplayConfig::events() const { return std::max(0, sd_bus_get_events(bus_)); }

bool MutterDisplayConfig::process() {
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
  return std::exchange(changed_, false);
}

}  // namespace pelorin::platform
