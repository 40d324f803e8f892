#pragma once
// The RandR monitors of an X server as `xrandr --listmonitors` lists them,
// sorted by name: what a user of that server sees.
#include <ostream>
#include <string>
#include <vector>

namespace pelorin::testing {

struct XrandrMonitor {
  std::string name;
  int width = 0, height = 0, x = 0, y = 0;
  bool primary = false;
  bool operator==(const XrandrMonitor&) const = default;
};

std::ostream& operator<<(std::ostream& out, const XrandrMonitor& m);

// Runs xrandr on `display` with `args`; fails the test when xrandr fails.
std::string xrandr(const std::string& display, std::vector<std::string> args);
std::vector<XrandrMonitor> xrandrMonitors(const std::string& display);

}  // namespace pelorin::testing
