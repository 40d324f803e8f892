#pragma once
// The compositor's outputs as a Wayland client sees them (wl_output):
// name, description, place on the desktop and current size in pixels.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/capture_service.h"

namespace pelorin::platform {

struct WaylandOutput {
  std::string name;         // "DP-1"; empty before wl_output version 4
  std::string description;  // the compositor's words for it
  CaptureRect frame;
};

// What identifies an output across runs (and to the display service, which
// names monitors by the same connector): its name, else its place.
std::string waylandOutputSeed(const std::string& name, int x, int y);
// The display number of an output with that seed (never 0).
std::uint32_t waylandOutputNumber(const std::string& seed);

// Nothing when no compositor answers at `display` (empty: $WAYLAND_DISPLAY).
std::optional<std::vector<WaylandOutput>> readWaylandOutputs(const std::string& display);

}  // namespace pelorin::platform
