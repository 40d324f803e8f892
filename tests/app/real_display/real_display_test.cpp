// The program's windows where users see them: the real program on an X
// server of the test's own, each window read by its own id and compared with
// the picture the program made of the same view at the same instant (its
// smoke mode, kept open, with the boiling lines held still). A black or
// see-through window, a sheet behind its window, a panel past the screen's
// edge or a cut footer all show as differing pixels.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QImage>
#include <QRect>
#include <QThread>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/program_copy.h"
#include "app/status_notifier_watcher.h"
#include "app/wait_helpers.h"
#include "support/laptop_desktop.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tree_paths.h"
#include "support/wayland_desktop.h"
#include "support/x_server.h"
#include "support/x_window_pixels.h"
#include "support/xwd.h"

// The bus library keeps caches it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace pelorin::app::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kScreenWidth = 1366, kScreenHeight = 768;
// As the offscreen pictures are compared: channels within 24, at most 0.2 %
// of the pixels apart (antialiasing).
constexpr int kTolerance = 24;
constexpr double kMostDiffering = 0.002;

fs::path keptPictures() {
  const fs::path kept = testing::buildPath("real-display-pictures");
  fs::create_directories(kept);
  return kept;
}

// The share of pixels (0 … 1) whose channels differ by more than
// `kTolerance`, leaving out `ignored` (where another window lies over this
// one); the differing pixels go into <name>-differing.png for looking at.
double differingShare(const QImage& shown, const QImage& pictured, const std::string& name,
                      const QRect& ignored = {}) {
  if (shown.size() != pictured.size()) return 1;
  const QImage x = shown.convertToFormat(QImage::Format_RGB32), y = pictured.convertToFormat(QImage::Format_RGB32);
  QImage marks(x.size(), QImage::Format_RGB32);
  marks.fill(Qt::white);
  long differing = 0, compared = 0;
  for (int row = 0; row < x.height(); ++row) {
    for (int column = 0; column < x.width(); ++column) {
      if (ignored.contains(column, row)) continue;
      ++compared;
      const QRgb p = x.pixel(column, row), q = y.pixel(column, row);
      const int d = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q))});
      if (d > kTolerance) {
        ++differing;
        marks.setPixel(column, row, qRgb(255, 0, 0));
      }
    }
  }
  marks.save(QString::fromStdString((keptPictures() / (name + "-differing.png")).string()));
  return compared ? static_cast<double>(differing) / compared : 1;
}

// Waits for what the program and the X server do, bounded in real time (a
// read of a window takes long on a busy machine) so a fault fails the test
// instead of hanging it.
bool until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct XWindow {
  std::string id;
  QRect geometry;  // on the screen
};

// Xvfb alone; the GNOME Shell's session through its XWayland; a laptop's
// desktop (Xorg at 1366 × 768, a window manager, a 27 px bar); GNOME on a
// laptop's screen.
enum class Desktop { xvfb, gnome, laptop, gnomeLaptop };

std::string desktopName(const ::testing::TestParamInfo<Desktop>& info) {
  switch (info.param) {
    case Desktop::xvfb: return "Xvfb";
    case Desktop::gnome: return "GnomeThroughXWayland";
    case Desktop::laptop: return "XorgWithWindowManagerAndBar";
    case Desktop::gnomeLaptop: return "GnomeAt1366x768";
  }
  return "";
}

// The program on `display`, kept open in a smoke state with its pictures
// beside its own copy, or started as a user starts it; its tray registers
// with a watcher on `busAddress`. The smoke states' pictures are compared on
// Xvfb alone at 1366 × 768 and in the GNOME Shell's session through its
// XWayland at 1920 × 1080 (a smoke run sets the window to 940 × 760, which
// GNOME's top bar and title bar leave no room for at 1366 × 768, and
// XWayland reads no window that is partly off the screen). A user's start
// is checked on the laptop's desktops at 1366 × 768.
class RealDisplayTest : public ::testing::TestWithParam<Desktop> {
 protected:
  void SetUp() override {
    std::string whyNot;
    if (GetParam() == Desktop::xvfb || GetParam() == Desktop::laptop) {
      if (GetParam() == Desktop::xvfb) {
        x = testing::TestXServer::xvfb(kScreenWidth, kScreenHeight);
        ASSERT_TRUE(x->running()) << x->failure();
        display = x->display();
      } else {
        laptop = testing::LaptopDesktop::start(whyNot);
        ASSERT_TRUE(laptop) << whyNot;
        display = laptop->display();
      }
      bus = testing::PrivateBus::start(whyNot);
      ASSERT_TRUE(bus) << whyNot;
      busAddress = bus->address();
    } else {
      if (GetParam() == Desktop::gnome) screen = QRect(0, 0, 1920, 1080);
      desktop = testing::WaylandDesktop::start(whyNot, screen.width(), screen.height(),
                                               testing::WaylandDesktop::Compositor::gnomeShell, true);
      ASSERT_TRUE(desktop) << whyNot;
      for (const std::vector<std::string>& entries : {desktop->environment(), desktop->xEnvironment()}) {
        for (const std::string& entry : entries) {
          const auto equals = entry.find('=');
          extraEnvironment[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
      }
      display = extraEnvironment["DISPLAY"];
      busAddress = desktop->busAddress();
      // The redirected reads connect from this process (no thread runs yet).
      ::setenv("XAUTHORITY", extraEnvironment["XAUTHORITY"].c_str(), 1);
    }
    startWatcher();
  }

  void TearDown() override {
    program.reset();
    if (watcherThread) {
      watcherThread->quit();
      watcherThread->wait();
    }
  }

  void startWatcher() {
    static int argc = 1;
    static char name[] = "app_real_display_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);  // lives as long as the process
    watcherThread = std::make_unique<QThread>();
    watcherThread->start();
    watcher = std::make_unique<StatusNotifierWatcher>();
    watcher->moveToThread(watcherThread.get());
    const std::string address = busAddress;
    StatusNotifierWatcher* w = watcher.get();
    QMetaObject::invokeMethod(
        w,
        [address, w] {
          QDBusConnection connection = QDBusConnection::connectToBus(address.c_str(), "watcher");
          connection.registerVirtualObject(kWatcherPath, w);
          connection.registerService(kWatcherService);
        },
        Qt::BlockingQueuedConnection);
  }

  // The program kept open with `options`; true once it pictured its views.
  bool launch(const std::vector<std::string>& options) { return start(true, options); }

  // The program as a user starts it (no smoke run); true once its window is open.
  bool launchAsUsers() { return start(false, {}); }

  bool start(bool smoke, const std::vector<std::string>& options) {
    folder = dir / "programme";
    fs::create_directories(folder);
    for (const char* sub : {"runtime", "config"}) {
      fs::create_directories(dir / sub);
      fs::permissions(dir / sub, fs::perms::owner_all);
    }
    const fs::path executable = folder / "orvanta";
    std::error_code error;
    fs::create_hard_link(testing::buildPath("src/app/orvanta"), executable, error);
    if (error) fs::copy_file(testing::buildPath("src/app/orvanta"), executable);
    std::map<std::string, std::string> environment{{"DISPLAY", display},
                                                   {"QT_QPA_PLATFORM", "xcb"},
                                                   {"DBUS_SESSION_BUS_ADDRESS", busAddress},
                                                   {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                                                   {"XDG_CONFIG_HOME", (dir / "config").string()},
                                                   {"HOME", dir.path().string()},
                                                   {"PELORIN_LOG_STDERR", "1"},
                                                   {"PATH", "/usr/bin:/bin"}};
    for (const auto& [name, value] : extraEnvironment) environment[name] = value;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment[name] = value;
    }
    std::vector<std::string> arguments;
    if (smoke) arguments = {"--ui-smoke-test", "--ui-smoke-keep-open"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    program = std::make_unique<Copy>(executable, arguments, environment, dir / "orvanta.log");
    const std::string ready = smoke ? "UI_SMOKE_" : "main window open";
    return eventually([&] { return log().find(ready) != std::string::npos || program->poll(); }, 120s) &&
           log().find(smoke ? "UI_SMOKE_OK" : ready) != std::string::npos;
  }

  std::string log() const { return readFile(dir / "orvanta.log"); }

  testing::ProcessResult x11(std::vector<std::string> command) const {
    std::vector<std::string> argv{"env", "DISPLAY=" + display};
    for (const auto& [name, value] : extraEnvironment) argv.push_back(name + "=" + value);
    argv.insert(argv.end(), command.begin(), command.end());
    return testing::runProcess(argv);
  }

  // The program's windows that are shown, with where they are.
  std::vector<XWindow> shownWindows() const {
    std::vector<XWindow> windows;
    std::istringstream ids(x11({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(program->pid())}).output);
    for (std::string id; ids >> id;) {
      const std::string info = x11({"xwininfo", "-id", id}).output;
      auto number = [&](const std::string& label) {
        const auto at = info.find(label);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
      };
      windows.push_back({id, QRect(number("Absolute upper-left X:"), number("Absolute upper-left Y:"),
                                   number("Width:"), number("Height:"))});
    }
    return windows;
  }

  // The shown window of this size, waited for.
  std::optional<XWindow> windowSized(const QSize& size) const {
    std::optional<XWindow> found;
    until([&] {
      for (const XWindow& window : shownWindows()) {
        if (window.geometry.size() == size) found = window;
      }
      return found.has_value();
    });
    return found;
  }

  // `name` and the desktop: the name of a picture kept for looking at.
  std::string kept(const std::string& name) const { return name + "-" + desktopName({GetParam(), 0}); }

  // A window read on the screen shows that it is in front; one that another
  // window of ours lies over (the main window under its sheet) may be read
  // off the screen, as an X server behind a compositor refuses to read it
  // on the screen.
  enum class Covered { no, mayBe };

  // The window's own pixels, kept in the build folder for looking at.
  QImage pixels(const XWindow& window, const std::string& name, Covered covered = Covered::no) const {
    QImage image;
    const auto copy = [&](const auto& read) {
      image = QImage(read.width(), read.height(), QImage::Format_RGB32);
      for (int row = 0; row < read.height(); ++row) {
        for (int column = 0; column < read.width(); ++column) {
          const testing::Rgb p = read.at(column, row);
          image.setPixel(column, row, qRgb(p.r, p.g, p.b));
        }
      }
    };
    const testing::Xwd dump(x11({"xwd", "-silent", "-id", window.id}).output);
    std::string whyNot;
    if (dump.valid()) {
      copy(dump);
    } else if (covered == Covered::mayBe) {
      const auto read = testing::readRedirectedWindow(display, static_cast<std::uint32_t>(std::stoul(window.id)), whyNot);
      if (!read) return {};
      copy(*read);
    } else {
      return {};
    }
    image.save(QString::fromStdString((keptPictures() / (kept(name) + ".png")).string()));
    return image;
  }

  // The program's own picture, kept beside the window's for looking at.
  QImage picture(const std::string& file, const std::string& name) const {
    const QImage image(QString::fromStdString((folder / file).string()));
    image.save(QString::fromStdString((keptPictures() / (kept(name) + "-pictured.png")).string()));
    return image;
  }

  // Whether the window comes to show its picture, leaving out `ignored`
  // (window coordinates): read again while its own animations (a sheet's or
  // a panel's entrance) run, bounded so a fault fails instead of hanging.
  bool showsAsPictured(const XWindow& window, const QImage& pictured, const std::string& name,
                       const QRect& ignored = {}, Covered covered = Covered::no) const {
    double share = 1;
    until([&] {
      share = differingShare(pixels(window, name, covered), pictured, kept(name), ignored);
      return share < kMostDiffering;
    });
    if (share >= kMostDiffering) {
      ADD_FAILURE() << name << ": " << share * 100 << " % of the pixels differ from the picture (see "
                    << (keptPictures() / (kept(name) + "-differing.png")).string() << ")";
    }
    return share < kMostDiffering;
  }

  // The tray item's activation, as a desktop's tray host sends it on a click at (x, y).
  void activateTray(int x, int y) {
    ASSERT_TRUE(eventually([&] { return !watcher->items().isEmpty(); })) << log();
    const std::string service = watcher->items().last().toStdString();
    const auto sent = testing::runProcess({"dbus-send", "--bus=" + busAddress, "--type=method_call",
                                           "--dest=" + service, "/StatusNotifierItem",
                                           "org.kde.StatusNotifierItem.Activate", "int32:" + std::to_string(x),
                                           "int32:" + std::to_string(y)});
    ASSERT_EQ(sent.exitCode, 0) << sent.errors;
  }

  testing::TempDir dir;
  fs::path folder;
  std::unique_ptr<testing::TestXServer> x;
  std::unique_ptr<testing::LaptopDesktop> laptop;
  std::unique_ptr<testing::PrivateBus> bus;
  std::unique_ptr<testing::WaylandDesktop> desktop;
  std::string display, busAddress;
  QRect screen{0, 0, kScreenWidth, kScreenHeight};
  std::map<std::string, std::string> extraEnvironment;
  std::unique_ptr<QThread> watcherThread;
  std::unique_ptr<StatusNotifierWatcher> watcher;
  std::unique_ptr<Copy> program;
};

std::string shown(const QRect& r) {
  return std::to_string(r.width()) + " × " + std::to_string(r.height()) + " at " + std::to_string(r.x()) + ", " +
         std::to_string(r.y());
}

using RealDisplaySheetTest = RealDisplayTest;

TEST_P(RealDisplaySheetTest, TheWindowWithItsSheetAndThePanelShowAsPictured) {
  ASSERT_TRUE(launch({"--ui-smoke-state=ready", "--ui-smoke-preferences", "--ui-smoke-menu"})) << log();
  const QImage windowPicture = picture("preview.png", "window"), sheetPicture = picture("preview-sheet.png", "sheet"),
               panelPicture = picture("preview-menu.png", "panel");
  ASSERT_FALSE(windowPicture.isNull() || sheetPicture.isNull() || panelPicture.isNull()) << log();

  auto window = windowSized(windowPicture.size());
  auto sheet = windowSized(sheetPicture.size());
  ASSERT_TRUE(window && sheet) << log();
  // A window manager places the window once it is shown: the sheet follows it.
  until([&] {
    window = windowSized(windowPicture.size());
    sheet = windowSized(sheetPicture.size());
    return window && sheet && window->geometry.contains(sheet->geometry);
  });
  ASSERT_TRUE(window && sheet) << log();
  EXPECT_TRUE(screen.contains(window->geometry)) << shown(window->geometry);
  EXPECT_TRUE(window->geometry.contains(sheet->geometry)) << shown(sheet->geometry) << " over " << shown(window->geometry);
  // The sheet in front: its pixels are its own, read on the screen, and the
  // window's are its own wherever the sheet does not lie over it.
  showsAsPictured(*sheet, sheetPicture, "sheet");
  showsAsPictured(*window, windowPicture, "window", sheet->geometry.translated(-window->geometry.topLeft()),
                  Covered::mayBe);

  // The host's click at the screen's top-right corner.
  activateTray(screen.width() - 10, 10);
  const auto panel = windowSized(panelPicture.size());
  ASSERT_TRUE(panel) << log();
  EXPECT_TRUE(screen.contains(panel->geometry)) << shown(panel->geometry);
  showsAsPictured(*panel, panelPicture, "panel");
}

// A menu is a window of its own, which Qt shows without the window manager:
// it is compared with the reference picture beside this test.
// PELORIN_WRITE_REFERENCES=1 writes the reference instead.
TEST_P(RealDisplayTest, TheCastingMenuShowsAsItsReference) {
  ASSERT_TRUE(launch({"--ui-smoke-state=ready"})) << log();
  const QImage windowPicture = picture("preview.png", "menu-window");
  const auto window = windowSized(windowPicture.size());
  ASSERT_TRUE(window) << log();
  showsAsPictured(*window, windowPicture, "menu-window");

  // A click on « Diffusion », the second title of the window's menu bar (at
  // 99, 8 in DejaVu Sans, the desktop's font on Debian 12).
  const auto clicked = x11({"xdotool", "mousemove", "--sync", std::to_string(window->geometry.x() + 99),
                            std::to_string(window->geometry.y() + 8), "click", "1"});
  ASSERT_EQ(clicked.exitCode, 0) << clicked.errors;
  std::optional<XWindow> menu;
  ASSERT_TRUE(until([&] {
    for (const XWindow& shown : shownWindows()) {
      if (shown.id != window->id) menu = shown;
    }
    return menu.has_value();
  })) << log();
  EXPECT_TRUE(screen.contains(menu->geometry)) << shown(menu->geometry);
  // Under its title, at the left of the menu bar.
  EXPECT_TRUE(QRect(window->geometry.topLeft() + QPoint(60, 12), QSize(60, 16)).contains(menu->geometry.topLeft()))
      << "the menu opens under its title, not at " << shown(menu->geometry);

  const QString reference = QString::fromStdString(testing::sourcePath("tests/app/real_display/references/casting-menu.png"));
  if (qEnvironmentVariableIsSet("PELORIN_WRITE_REFERENCES")) {
    ASSERT_TRUE(pixels(*menu, "casting-menu").save(reference));
    return;
  }
  const QImage pictured(reference);
  ASSERT_FALSE(pictured.isNull()) << "no reference picture " << reference.toStdString();
  showsAsPictured(*menu, pictured, "casting-menu");
}

// Where the disabled « Diffuser » lies in a picture of the window: the
// lowest band of rows filled with its colour (the accent at 45 % on the
// paper, light or dark), and the columns that band fills.
QRect diffuserIn(const QImage& window) {
  const QColor fills[] = {QColor(244, 170, 146), QColor(126, 65, 53)};
  const auto isFill = [&](QRgb p) {
    for (const QColor& fill : fills) {
      if (std::abs(qRed(p) - fill.red()) < 16 && std::abs(qGreen(p) - fill.green()) < 16 &&
          std::abs(qBlue(p) - fill.blue()) < 16) {
        return true;
      }
    }
    return false;
  };
  int bottom = -1, top = -1;
  for (int row = window.height() - 1; row >= 0; --row) {
    int filled = 0;
    for (int column = 0; column < window.width(); ++column) filled += isFill(window.pixel(column, row));
    if (filled >= 40) {
      if (bottom < 0) bottom = row;
      top = row;
    } else if (bottom >= 0) {
      break;
    }
  }
  if (bottom < 0) return {};
  int left = -1, right = -1;
  for (int column = 0; column < window.width(); ++column) {
    int filled = 0;
    for (int row = top; row <= bottom; ++row) filled += isFill(window.pixel(column, row));
    if (filled * 2 >= bottom - top + 1) {
      if (left < 0) left = column;
      right = column;
    }
  }
  return left < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

using RealDisplayFitTest = RealDisplayTest;

// The first start on a laptop's screen: the window within the desktop's free
// area (the work area its bars leave), read by its id, with « Diffuser »
// whole inside that area and room below it for the second status line.
TEST_P(RealDisplayFitTest, TheWindowAndDiffuserFitTheDesktopsFreeArea) {
  ASSERT_TRUE(launchAsUsers()) << log();
  const testing::WorkArea free = testing::workArea(display);
  const QRect area = free.width > 0 ? QRect(free.x, free.y, free.width, free.height) : screen;
  std::optional<XWindow> window;
  // The largest window of ours (a sheet may open over it), once the window
  // manager has put it where it goes.
  until([&] {
    window.reset();
    for (const XWindow& shown : shownWindows()) {
      if (!window || shown.geometry.width() * shown.geometry.height() >
                         window->geometry.width() * window->geometry.height()) {
        window = shown;
      }
    }
    return window && window->geometry.width() > 600 && area.contains(window->geometry);
  });
  ASSERT_TRUE(window) << log();
  EXPECT_TRUE(area.contains(window->geometry)) << shown(window->geometry) << " in " << shown(area);
  QImage pixelsRead;
  until([&] { return !(pixelsRead = pixels(*window, "first-start", Covered::mayBe)).isNull(); });
  ASSERT_FALSE(pixelsRead.isNull()) << "the window cannot be read";
  const QRect button = diffuserIn(pixelsRead);
  ASSERT_FALSE(button.isEmpty()) << "no « Diffuser » in " << (keptPictures() / (kept("first-start") + ".png")).string();
  EXPECT_GE(button.height(), 30) << "« Diffuser » cut: " << shown(button);
  EXPECT_GE(button.width(), 100) << "« Diffuser » cut: " << shown(button);
  const QRect onScreen = button.translated(window->geometry.topLeft());
  EXPECT_TRUE(area.contains(onScreen.adjusted(0, 0, 0, 12))) << shown(onScreen) << " in " << shown(area);
}

INSTANTIATE_TEST_SUITE_P(Desktops, RealDisplayFitTest, ::testing::Values(Desktop::laptop, Desktop::gnomeLaptop),
                         desktopName);
INSTANTIATE_TEST_SUITE_P(Desktops, RealDisplayTest, ::testing::Values(Desktop::xvfb, Desktop::gnome), desktopName);
INSTANTIATE_TEST_SUITE_P(Desktops, RealDisplaySheetTest, ::testing::Values(Desktop::xvfb, Desktop::gnome), desktopName);

}  // namespace
}  // namespace pelorin::app::test
