/*
 * Puts together what the process's one CastModel runs on, in the order the parts need each other.
 * The settings come first because the displays, the session services and the model all take their
 * store. Then come the service browsers, the displays, the source listing and the system
 * information, and the model is built last from all of them. A smoke run takes the same path with
 * a simulated network, no desktop displays and no encoder measurement.
 */
#include "app/app_model.h"

#include "platform/canvas/qt/qt_canvas.h"
#include "app/capture_backend.h"
#include "base/environment.h"
#include "platform/dnssd/avahi/avahi_service_browser.h"

namespace pelorin::app::UISmoke {

std::unique_ptr<AppModel> makeModel(base::MainQueue& queue, const SmokeOptions& options, bool ultraHDForced,
                                    bool lab, const SessionMaker& session, bool castToThisComputer) {
  auto app = std::make_unique<AppModel>();
  app->settings = settings(options, ultraHDForced, lab);
  dnssd::BrowserFactory browsers;
  // The simulated network is stored in the AppModel, not in a local, so it lives as long as the
  // model that searches through its factory.
  if (options.test) {
    app->quietNetwork = std::make_unique<dnssd::SimDnsSd>();
    browsers = app->quietNetwork->factory();
  } else {
    browsers = dnssd::avahiBrowserFactory(queue);
  }
  app->displays =
      std::make_unique<InstalledDisplays>(options.test ? nullptr : desktopDisplays(queue, *app->settings.defaults));
  // The listing gets a capture service without a sound system or a consent store. On the portal
  // backend the null store leaves that option at its default.
  app->listing = std::make_unique<CaptureSourceListing>(
      makeCaptureService(captureBackendFor(base::processEnvironment()), nullptr, nullptr), queue);
  app->system = system::runningSystem();
  CastSessionServices sessions = session(*app->settings.defaults);
  // Filled in only when the session maker left it empty, so a maker that brings its own displays
  // keeps them.
  if (!sessions.capture.displays) sessions.capture.displays = app->displays->server();
  // AirPlay's canvas windows are Qt windows on the same X server.
  if (!sessions.airPlay.canvas && app->displays->server()) {
    sessions.airPlay.canvas = platform::QtCanvasService::make(app->displays->server(), queue);
  }
  // Smoke runs measure nothing.
  std::function<base::Task<std::optional<UltraHDEncoderCapacity>>()> measure;
  if (!options.test) measure = ultraHDEncoderMeasurement(queue, app->system);
  // One factory serves both searches, so in a smoke run the AirPlay search is simulated too.
  // `sessions` and `measure` are moved from here and must not be read afterwards.
  app->model = std::make_unique<CastModel>(CastModelServices{.queue = queue,
                                                             .defaults = *app->settings.defaults,
                                                             .makeBrowser = browsers,
                                                             .makeAirPlayBrowser = browsers,
                                                             .listing = *app->listing,
                                                             .screenAccess = app->access,
                                                             .systemInfo = *app->system,
                                                             .forceUltraHD = app->settings.forceUltraHD,
                                                             .discoveryOptions = {.queue = &queue,
                                                                                  .castToThisComputer = castToThisComputer},
                                                             .session = std::move(sessions),
                                                             .measureUltraHDEncoder = std::move(measure)});
  return app;
}

}  // namespace pelorin::app::UISmoke
