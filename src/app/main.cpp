// Orvanta: the program entry.
#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>
#include <QMenu>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_model.h"
#include "app/app_shell.h"
#include "app/app_start.h"
#include "app/capture_backend.h"
#include "app/cast_commands.h"
#include "app/contact_window.h"
#include "app/display_check.h"
#include "app/main_window.h"
#include "app/model_refresh.h"
#include "app/orderly_quit.h"
#include "app/qt_application.h"
#include "app/qt_main_queue.h"
#include "app/screen_access.h"
#include "app/session_backends.h"
#include "app/signal_pipe.h"
#include "app/single_instance.h"
#include "app/tray_icon.h"
#include "app/ui_smoke.h"
#include "app/updates.h"
#include "base/app_info.h"
#include "base/build_info.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/task.h"
#include "capture/cursor_overlay.h"
#include "capture/ultra_hd.h"
#include "model/opt_in_telemetry.h"
#include "ui/kit/appearance.h"
#include "platform/appearance/portal/portal_appearance.h"
#include "cast/cast_discovery.h"
#include "platform/http/qt/qt_http_client.h"
#include "platform/update/check/feed_updater.h"
#include "ui/windows/contact.h"
#include "platform/autostart/xdg/xdg_launch_at_login.h"
#include "platform/screen_access/x11/x11_screen_access.h"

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
  if (app::hasLaunchOption(arguments, app::kProbeOption)) {
    return app::answerProbe([] { return screen_access::X11ScreenAccess().preflight(); });
  }

  // xcb unless another Qt platform was asked for (offscreen tests), also on a
  // Wayland desktop (through XWayland): the canvas and the panel's placement
  // are X11 clients. The capture and the display service change there.
  if (environment("QT_QPA_PLATFORM").empty()) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  if (auto problem = app::displayProblem(environment("QT_QPA_PLATFORM"), environment("DISPLAY"))) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    return 1;
  }

  QApplication application(argc, argv);
  app::nameApplication(base::isLabBuild());
  const std::unique_ptr<QTranslator> qtFrench = app::installQtFrench();
  QApplication::setQuitOnLastWindowClosed(false);
  app::QtMainQueue queue;

  const app::SmokeOptions smoke = app::SmokeOptions::parse(arguments);
  // The kit's light or dark palette follows the desktop, unless a smoke run
  // asks for one.
  std::unique_ptr<appearance::PortalAppearance> desktop;
  if (!smoke.dark && !smoke.light) {
    desktop = std::make_unique<appearance::PortalAppearance>();
    kit::followAppearance(*desktop);
  }

  // From here on a signal quits in order (the pipe is read once the loop runs).
  app::OrderlyQuit* quitPath = nullptr;
  app::SignalPipe signalPipe(queue, [&](int) {
    if (quitPath) quitPath->quit();
  });

  app::MainWindow* mainWindow = nullptr;
  std::unique_ptr<app::SingleInstance> instance;
  if (!smoke.test) {
    instance = std::make_unique<app::SingleInstance>(queue, environment("XDG_RUNTIME_DIR"),
                                                     base::isLabBuild() ? "orvanta-lab" : "orvanta", [&] {
                                                       base::log("single instance: activated by another copy");
                                                       if (mainWindow) mainWindow->open();
                                                     });
    // Before any model or window.
    if (instance->claim() == app::SingleInstance::Claim::kOtherRunning) return 0;
  }

  http::QtClient http(queue);
  // The statistics keep their consent in the launch's settings store, and
  // sessions report to them: both come once the store is chosen.
  model::OptInTelemetry* statistics = nullptr;
  auto appModel = app::UISmoke::makeModel(
      queue, smoke, UltraHD::forcedByEnvironment(), base::isLabBuild(), [&](base::Defaults& defaults) {
        statistics = &model::OptInTelemetry::shared({.queue = queue,
                                                     .defaults = defaults,
                                                     .info = base::builtInAppInfo(),
                                                     .http = http,
                                                     .smokeTest = smoke.test});
        return app::sessionBackends({.queue = queue,
                                     .defaults = defaults,
                                     .telemetry = *statistics,
                                     .trustRoots = app::castTrustRoots(),
                                     .smokeTest = smoke.test});
      },
      app::castToThisComputer());
  CastModel& model = *appModel->model;
  model::Telemetry& telemetry = *statistics;

  app::AppShell shell(instance.get());
  app::TelemetryFlush flush(queue, telemetry);
  app::OrderlyQuit quit(queue, flush, shell);
  quitPath = &quit;
  QObject::connect(&application, &QGuiApplication::commitDataRequest, [&](QSessionManager&) { quit.quit(); });
  app::ModelRefresh modelRefresh(queue, model);
  QMenu trayMenu;
  std::unique_ptr<app::TrayIcon> tray;
  // Without a tray icon, closing the last window is a quit.
  QObject::connect(&application, &QGuiApplication::lastWindowClosed, [&] {
    if (!tray || !tray->visible()) quit.quit();
  });

  app::MainWindow window;
  mainWindow = &window;
  // The update check's notices and pages.
  auto startUpdates = [&] {
    app::Updates::shared().start(
        {.arguments = arguments,
         .bundleIdentifier = defaultBundleIdentifier(),
         .info = base::builtInAppInfo(),
         .makeUpdater = [&](const std::string& feed, const std::string& key) -> std::unique_ptr<update::Updater> {
           return std::make_unique<update::FeedUpdater>(update::FeedSetup{
               .http = http,
               .feedUrl = feed,
               .publicKeyHex = key,
               .currentVersion = base::builtInAppInfo().text("CFBundleShortVersionString").value_or("0"),
               .openPage = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); },
               .notice = [&window](const std::string& text) {
                 QMessageBox::information(&window, "Orvanta", QString::fromStdString(text));
               }});
         }});
  };
  // The sheets' and the contact window's ways out: the desktop's URL
  // handler, the autostart entry, a fresh launch's permission probe.
  windows::DesktopUrlOpener urlOpener;
  autostart::XdgLaunchAtLogin launchAtLogin(defaultBundleIdentifier().value_or("app.pelorin.mac"),
                                            autostart::ownExecutable);
  app::AccessProbe accessProbe(queue);
  app::ContactWindow contactWindow({.queue = queue,
                                    .model = model,
                                    .http = http,
                                    .info = base::builtInAppInfo(),
                                    .telemetry = *statistics,
                                    .opener = urlOpener,
                                    .smokeTest = smoke.test,
                                    .system = appModel->system.get()});
  // A build with neither a contact server nor an address offers no way to write.
  std::function<void()> openContact;
  if (Contact::reachable(base::builtInAppInfo())) openContact = [&] { contactWindow.open(); };
  window.fill(modelRefresh,
              {.model = model,
               .queue = queue,
               .openContact = openContact,
               .trayPresent = [&] { return tray && tray->visible(); },
               .arguments = arguments,
               .telemetry = statistics,
               .launchAtLogin = &launchAtLogin,
               .permission = windows::PermissionGuideServices{
                   .queue = queue,
                   .model = model,
                   .access = appModel->access,
                   .grantedForNextLaunch = [&](std::function<void(bool)> answer) {
                     accessProbe.grantedForNextLaunch(std::move(answer));
                   },
                   .relaunch = [&] { app::relaunch(quit); },
                   .opener = urlOpener,
                   // The desktop has no privacy page for screen capture.
                   .settingsUrl = {},
                   .smokeTest = smoke.test,
                   // The session that picks the portal's capture also asks through its dialog.
                   .sharingDialog = app::captureBackendFor(base::processEnvironment()) ==
                                    app::CaptureBackend::portal}});
  shell.onDismissSheets([&] { window.dismissSheet(); });
  app::CastCommands commands(model,
                             {.quit = [&] { quit.quit(); },
                              .openMain = [&] { window.open(); },
                              .openContact = openContact,
                              .helpAddress = base::builtInAppInfo().text("QVRHelpAddress"),
                              // Started on the main queue, never awaited: progress shows through the model.
                              .startSelected = [&] { base::spawn(queue, model.startSelected()); },
                              .stop = [&] { base::spawn(queue, model.stop()); },
                              .checkForUpdates = [] { app::Updates::shared().checkForUpdates(); }},
                             &window);
  commands.install(*window.menuBar());
  commands.fill(trayMenu);
  tray = app::TrayIcon::create(modelRefresh, queue, {.openMain = [&] { window.open(); },
                                .openContact = openContact,
                                .quit = [&] { quit.quit(); }},
                               {.store = *appModel->settings.defaults,
                                .arrangeByDefault = smoke.arrange,
                                .smokeTest = smoke.test},
                               &trayMenu);

  app::ModelQuitSession session(model, queue);
  // The pictures go beside the executable.
  const std::filesystem::path smokeFolder = std::filesystem::path(app::ownExecutable()).parent_path();
  auto smokeRun = [&] {
    app::UISmoke::run(model, {.queue = queue,
                              .options = smoke,
                              .folder = smokeFolder,
                              .quit = [&] { quit.quit(); },
                              .exit = [](int status) { QCoreApplication::exit(status); },
                              .print = app::UISmoke::printLine,
                              .store = appModel->settings.defaults.get(),
                              .prepared = true});
  };
  app::AppStart start({.model = model,
                       .telemetry = telemetry,
                       .quit = quit,
                       .session = session,
                       .smoke = smoke.test,
                       .smokeRun = smokeRun,
                       .startUpdates = startUpdates,
                       .warmUpPointer = [] { CursorOverlay::warmUp(); }});
  QObject::connect(&window, &app::MainWindow::shown, [&] { start.mainWindowShown(); });
  QObject::connect(&application, &QGuiApplication::applicationStateChanged,
                   [&](Qt::ApplicationState state) { start.applicationStateChanged(state == Qt::ApplicationActive); });

  // A smoke run's state is in place before the window shows, so the sheet
  // it opens starts from it (the custom size from the run's picture size).
  if (smoke.test && !smoke.icon) app::UISmoke::prepare(model, smoke);
  window.open();
  base::log("launch: main window open");
  const int status = application.exec();
  // Its checks belong to the main queue and the HTTP client, which go next.
  app::Updates::shared().shutDown();
  return status;
}
