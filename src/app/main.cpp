// Orvanta: the program entry.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_shell.h"
#include "app/display_check.h"
#include "app/main_window.h"
#include "app/orderly_quit.h"
#include "app/qt_main_queue.h"
#include "app/screen_access.h"
#include "app/signal_pipe.h"
#include "app/single_instance.h"
#include "base/app_info.h"
#include "base/build_info.h"
#include "base/log.h"

// Leak-checking builds: the D-Bus and font libraries Qt loads keep caches
// they never free at exit. (Without the leak checker this hook is unused.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libfontconfig.so\n"; }

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelorin;
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

  // Answered before anything else: no application object, display or prompt.
  // X11 has no capture permission to ask for: any client may read the screen.
  if (app::hasLaunchOption(arguments, app::kProbeOption)) return app::answerProbe([] { return true; });

  // X11 only: xcb unless another Qt platform was asked for (offscreen tests).
  if (environment("QT_QPA_PLATFORM").empty()) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  if (auto problem = app::displayProblem(environment("QT_QPA_PLATFORM"), environment("DISPLAY"))) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    return 1;
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName(base::isLabBuild() ? "orvanta-lab" : "orvanta");
  QApplication::setApplicationDisplayName("Orvanta");
  QApplication::setQuitOnLastWindowClosed(false);
  app::QtMainQueue queue;

  // From here on a signal quits in order (the pipe is read once the loop runs).
  app::OrderlyQuit* quitPath = nullptr;
  app::SignalPipe signalPipe(queue, [&](int) {
    if (quitPath) quitPath->quit();
  });

  app::MainWindow* mainWindow = nullptr;
  const bool smoke = app::hasLaunchOption(arguments, "--ui-smoke-test");
  std::unique_ptr<app::SingleInstance> instance;
  if (!smoke) {
    instance = std::make_unique<app::SingleInstance>(environment("XDG_RUNTIME_DIR"),
                                                     base::isLabBuild() ? "orvanta-lab" : "orvanta", [&] {
                                                       base::log("single instance: activated by another copy");
                                                       if (mainWindow) mainWindow->open();
                                                     });
    // Before any model or window.
    if (instance->claim() == app::SingleInstance::Claim::kOtherRunning) return 0;
  }

  app::AppShell shell(instance.get());
  app::NoConsentFlush flush;
  app::OrderlyQuit quit(queue, flush, shell);
  quitPath = &quit;
  QObject::connect(&application, &QGuiApplication::commitDataRequest, [&](QSessionManager&) { quit.quit(); });
  // No tray icon yet: closing the last window is a quit.
  QObject::connect(&application, &QGuiApplication::lastWindowClosed, [&] { quit.quit(); });

  app::MainWindow window({.quit = [&] { quit.quit(); },
                          .helpAddress = base::builtInAppInfo().text("PelorinHelpAddress")});
  mainWindow = &window;
  window.open();
  base::log("launch: main window open");
  return application.exec();
}
