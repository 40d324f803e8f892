#pragma once
// A laptop's X desktop for one test: Xorg with the dummy driver at
// 1366 × 768, the openbox window manager (a title bar of about 20 px) and a
// tint2 bar of 27 px along the top with a system tray, so the window
// manager's work area (_NET_WORKAREA) is 0, 27, 1366, 741. Needs root (Xorg).
// Everything ends by PID when the object goes, and with the test process.
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace pelorin::testing {

class BackgroundProcess;
class TestXServer;

class LaptopDesktop {
 public:
  static constexpr int kWidth = 1366, kHeight = 768, kBar = 27;

  // Nothing, with the reason in `whyNot`, when a part is missing or did not
  // come up.
  static std::unique_ptr<LaptopDesktop> start(std::string& whyNot);
  ~LaptopDesktop();
  LaptopDesktop(const LaptopDesktop&) = delete;
  LaptopDesktop& operator=(const LaptopDesktop&) = delete;

  const std::string& display() const;

 private:
  LaptopDesktop() = default;

  TempDir dir_;
  std::unique_ptr<TestXServer> x_;
  std::unique_ptr<BackgroundProcess> windowManager_, bar_;
};

struct WorkArea {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WorkArea&) const = default;
};

// The window manager's work area on `display` (_NET_WORKAREA of the first
// desktop); all zero when it sets none.
WorkArea workArea(const std::string& display);

}  // namespace pelorin::testing
