/*
 * Runs the xrandr tool as a child process and turns its monitor listing into values a test can
 * compare. xrandrMonitors takes the text from xrandr, drops the heading, parses line by line and
 * sorts by name, so the server's order has no effect. A failed run is recorded as a test failure
 * but doesn't stop the caller, which goes on with whatever was printed.
 */
#include "support/xrandr_monitors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "support/process.h"

namespace pelorin::testing {

std::ostream& operator<<(std::ostream& out, const XrandrMonitor& m) {
  return out << m.name << (m.primary ? "*" : "") << " " << m.width << "x" << m.height << "+" << m.x << "+" << m.y;
}

std::string xrandr(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), {"xrandr", "-d", display});
  auto result = runProcess(args);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  return result.output;
}

// " 0: +*DUMMY0 1920/508x1080/286+0+0  DUMMY0"
std::vector<XrandrMonitor> xrandrMonitors(const std::string& display) {
  std::vector<XrandrMonitor> list;
  std::istringstream lines(xrandr(display, {"--listmonitors"}));
  std::string line;
  std::getline(lines, line);  // "Monitors: n"
  while (std::getline(lines, line)) {
    XrandrMonitor m;
    char name[64] = {};
    int mmw, mmh;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string rest = line.substr(colon + 2);
    while (!rest.empty() && (rest[0] == '+' || rest[0] == '*')) {
      if (rest[0] == '*') m.primary = true;
      rest.erase(0, 1);
    }
    // The physical sizes in millimetres are read just to step over them. A line that doesn't yield
    // 7 values is left out.
    if (std::sscanf(rest.c_str(), "%63s %d/%dx%d/%d+%d+%d", name, &m.width, &mmw, &m.height, &mmh, &m.x, &m.y) == 7) {
      m.name = name;
      list.push_back(m);
    }
  }
  std::sort(list.begin(), list.end(), [](const XrandrMonitor& a, const XrandrMonitor& b) { return a.name < b.name; });
  return list;
}

}  // namespace pelorin::testing
