/*
 * Brings up an X server, a window manager and a panel in that order, each needing the one before,
 * and hands the desktop over only once the work area shows that all three cooperate. That area is
 * read with xprop, by the same function tests can call.
 */
#include "support/laptop_desktop.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "support/avahi_daemon.h"
#include "support/process.h"
#include "support/x_server.h"

namespace pelorin::testing {

std::unique_ptr<LaptopDesktop> LaptopDesktop::start(std::string& whyNot) {
  std::unique_ptr<LaptopDesktop> desktop(new LaptopDesktop);
  desktop->x_ = TestXServer::xorgLaptop();
  if (!desktop->x_->running()) {
    whyNot = "Xorg: " + desktop->x_->failure();
    return nullptr;
  }
  const std::string display = "DISPLAY=" + desktop->x_->display();
  const auto home = desktop->dir_ / "home";
  std::filesystem::create_directories(home);
  // Running through env gives the programs the test's display and an empty home, so no personal
  // openbox or tint2 settings apply, without changing the test process's own environment.
  const std::vector<std::string> environment{"env", display, "HOME=" + home.string(),
                                             "XDG_CONFIG_HOME=" + (home / ".config").string()};
  auto command = [&](std::initializer_list<std::string> program) {
    std::vector<std::string> argv = environment;
    argv.insert(argv.end(), program);
    return argv;
  };
  desktop->windowManager_ =
      std::make_unique<BackgroundProcess>(command({"openbox", "--sm-disable"}), desktop->dir_ / "openbox.log");
  const auto rc = desktop->dir_ / "tint2rc";
  std::ofstream(rc) << "panel_items = TSC\n"
                       "panel_size = 100% "
                    << kBar
                    << "\n"
                       "panel_position = top center horizontal\n"
                       "panel_layer = top\n"
                       "strut_policy = follow_size\n";
  desktop->bar_ = std::make_unique<BackgroundProcess>(command({"tint2", "-c", rc.string()}), desktop->dir_ / "tint2.log");
  // Comes to 0, 27, 1366, 741. Before the bar reserves its strip the height would be the full 768,
  // so equality shows that the bar is up and openbox has made room for it.
  const WorkArea expected{0, kBar, kWidth, kHeight - kBar};
  if (!waitUntil([&] { return workArea(desktop->x_->display()) == expected; }, std::chrono::seconds(30))) {
    whyNot = "no work area of the bar (openbox and tint2 installed?)";
    return nullptr;
  }
  return desktop;
}

LaptopDesktop::~LaptopDesktop() {
  // Clients go before the server they are connected to.
  bar_.reset();
  windowManager_.reset();
  x_.reset();
}

const std::string& LaptopDesktop::display() const { return x_->display(); }

WorkArea workArea(const std::string& display) {
  const ProcessResult read = runProcess({"env", "DISPLAY=" + display, "xprop", "-root", "_NET_WORKAREA"});
  // The output looks like "_NET_WORKAREA(CARDINAL) = 0, 27, 1366, 741", with four more numbers for
  // each further desktop, which stay unread. A missing property prints no equals sign and gives
  // all zeros, so start simply keeps waiting.
  const auto equals = read.output.find('=');
  if (read.exitCode != 0 || equals == std::string::npos) return {};
  std::string numbers = read.output.substr(equals + 1);
  for (char& c : numbers) {
    if (c == ',') c = ' ';
  }
  std::istringstream in(numbers);
  int x = 0, y = 0, width = 0, height = 0;
  if (!(in >> x >> y >> width >> height)) return {};
  return {x, y, width, height};
}

}  // namespace pelorin::testing
