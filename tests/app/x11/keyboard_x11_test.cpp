// The keyboard where the user is: keys typed through a real X server reach
// the window that has them, an open sheet included.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QMenuBar>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/app_fixture.h"
#include "app/app_shell.h"
#include "app/cast_commands.h"
#include "app/main_window.h"
#include "app/model_refresh.h"
#include "support/process.h"
#include "support/x_server.h"

// The font and bus libraries keep caches they never free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }

namespace pelorin::app {
namespace {

class KeyboardOnX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb = testing::TestXServer::xvfb(1366, 768).release();
    if (!xvfb->running()) return;
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_QPA_PLATFORMTHEME", "generic", 1);
    static int argc = 1;
    static char name[] = "app_x11_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives as long as the test process
  }

  void SetUp() override { ASSERT_TRUE(xvfb && xvfb->running()) << (xvfb ? xvfb->failure() : ""); }

  // Runs Qt's loop and the model's queue until `done`. The bound is real
  // time, not turns: a turn with nothing to do returns at once.
  bool until(const std::function<bool()>& done) {
    const QDeadlineTimer deadline(20000);
    while (!done() && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      rig.queue.runUntilIdle();
    }
    return done();
  }

  // Types `keys` (xdotool's names) into whatever window has the X server's focus.
  static void type(const std::string& keys) {
    const auto typed = testing::runProcess({"xdotool", "key", keys});
    ASSERT_EQ(typed.exitCode, 0) << typed.errors;
  }

  // The window that has the X server's focus.
  static std::string focusedWindow() {
    std::string id = testing::runProcess({"xdotool", "getwindowfocus"}).output;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
  }

  static inline testing::TestXServer* xvfb = nullptr;
  test::ModelRig rig;
  ModelRefresh refresh{rig.queue, *rig.model};
};

// Ctrl+Shift+E, or Ctrl+Shift+S while a start is not possible, bring the main
// window forward; a sheet open on it keeps the keyboard, so Escape still
// closes it.
TEST_F(KeyboardOnX11, AShortcutThatBringsTheWindowForwardLeavesTheSheetTheKeyboard) {
  MainWindow window;
  window.fill(refresh, {.model = *rig.model, .queue = rig.queue});
  int opened = 0;
  CastCommands commands(*rig.model,
                        {.quit = [] {},
                         .openMain =
                             [&] {
                               ++opened;
                               window.open();
                             },
                         .startSelected = [] { ADD_FAILURE() << "no start without a TV"; },
                         .stop = [] {}},
                        &window);
  commands.install(*window.menuBar());
  window.open();
  ASSERT_TRUE(until([&] { return QApplication::activeWindow() == &window; }));
  ASSERT_TRUE(rig.model->startUnavailableReason()) << "no TV: a start is not possible";

  for (const char* shortcut : {"ctrl+shift+e", "ctrl+shift+s"}) {
    SCOPED_TRACE(shortcut);
    window.content()->setSheet(windows::DashboardSheet::preferences);
    QDialog* sheet = attachedSheet(window);
    ASSERT_NE(sheet, nullptr);
    // As a window manager gives a new dialog the keyboard.
    sheet->activateWindow();
    ASSERT_TRUE(until([&] { return QApplication::activeWindow() == sheet; }));

    const int before = opened;
    type(shortcut);
    ASSERT_TRUE(until([&] { return opened == before + 1; }));
    // The focus the window's opening asked for has reached the server.
    const std::string windowId = std::to_string(window.winId()), sheetId = std::to_string(sheet->winId());
    ASSERT_TRUE(until([&] {
      const std::string focus = focusedWindow();
      return focus == windowId || focus == sheetId;
    }));

    type("Escape");
    EXPECT_TRUE(until([&] { return attachedSheet(window) == nullptr; })) << "Escape reached the sheet";
    if (attachedSheet(window)) window.content()->setSheet(std::nullopt);
    ASSERT_TRUE(until([&] { return attachedSheet(window) == nullptr; }));
  }
}

}  // namespace
}  // namespace pelorin::app
