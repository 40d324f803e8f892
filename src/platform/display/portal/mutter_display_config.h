#pragma once
// GNOME's display configuration (org.gnome.Mutter.DisplayConfig) over
// sd-bus: the monitors with their modes, the logical monitors that place
// them on the desktop, and temporary configurations (not saved, gone with
// the session). Calls block the calling thread: one thread owns the
// connection (MutterDisplayThread), or a test's own.
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::platform {

struct MutterMode {
  std::string id;  // "1920x1080@60.000"
  int width = 0, height = 0;
  double refreshRate = 0;
  bool current = false;
};

struct MutterMonitor {
  std::string connector, vendor, product, serial;
  std::string displayName;
  bool builtin = false;
  std::vector<MutterMode> modes;
  const MutterMode* currentMode() const;
};

struct MutterLogicalMonitor {
  int x = 0, y = 0;
  double scale = 1;
  std::uint32_t transform = 0;
  bool primary = false;
  std::vector<std::string> connectors;
};

struct MutterDisplayState {
  std::uint32_t serial = 0;
  // 1: logical monitors are sized in logical pixels (mode / scale);
  // 2: in physical pixels.
  std::uint32_t layoutMode = 1;
  std::vector<MutterMonitor> monitors;
  std::vector<MutterLogicalMonitor> logicalMonitors;

  const MutterMonitor* monitor(const std::string& connector) const;
  const MutterLogicalMonitor* logicalOf(const std::string& connector) const;
  // The logical monitor's size on the desktop.
  std::pair<int, int> logicalSize(const MutterLogicalMonitor& logical) const;
};

// One logical monitor of a configuration to apply: a place, a scale, a
// transform and the monitors it shows, each in one mode.
struct MutterLogicalConfig {
  int x = 0, y = 0;
  double scale = 1;
  std::uint32_t transform = 0;
  bool primary = false;
  std::vector<std::pair<std::string, std::string>> monitors;  // connector, mode id
};

class MutterDisplayConfig {
 public:
  // Nothing, with the reason in `whyNot`, when the bus cannot be reached or
  // has no DisplayConfig.
  static std::unique_ptr<MutterDisplayConfig> connect(const std::string& busAddress, std::string& whyNot);
  ~MutterDisplayConfig();
  MutterDisplayConfig(const MutterDisplayConfig&) = delete;
  MutterDisplayConfig& operator=(const MutterDisplayConfig&) = delete;

  std::optional<MutterDisplayState> read();
  // Applies a whole layout for this session only (not saved). False, with
  // mutter's words in `whyNot`, when it refused.
  bool apply(std::uint32_t serial, const std::vector<MutterLogicalConfig>& layout, std::string& whyNot);

  // The bus's descriptor and the poll events it waits for, to watch for
  // MonitorsChanged; process() handles what arrived and says whether the
  // monitors changed since the last call.
  int fd() const;
  int events() const;
  bool process();

 private:
  explicit MutterDisplayConfig(sd_bus* bus);
  sd_bus* bus_;
  sd_bus_slot* changedSlot_ = nullptr;
  bool changed_ = false;
};

}  // namespace pelorin::platform
