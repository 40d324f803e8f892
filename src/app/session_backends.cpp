#include "app/session_backends.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#include "app/capture_backend.h"
#include "base/environment.h"
#include "base/log.h"
#include "capture/ultra_hd_encoder_probe.h"
#include "cast/cast_discovery.h"
#include "platform/audio/pulse/pulse_audio_system.h"
#include "platform/display/portal/portal_display_server.h"
#include "platform/display/x11/x11_display_server.h"
#include "platform/encoder/audio/ffmpeg/ffmpeg_audio_converter.h"
#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"
#include "platform/pointer/x11/x11_pointer_source.h"
#include "platform/power/logind/logind_power.h"
#include "platform/tls/openssl/openssl_tls_connection.h"
#include "platform/video/ffmpeg/swscale_scaler.h"
#include "platform/wifi/linux/linux_wifi.h"

namespace pelorin::app {

CastSessionServices sessionBackends(const SessionBackendsSetup& setup) {
  CastSessionServices services;
  services.connector = platform::openSslTlsConnection;
  services.trustRoots = setup.trustRoots;

  std::shared_ptr<audio::AudioSystem> sound;
  if (!setup.smokeTest) {
    std::string whyNot;
    sound = audio::PulseAudioSystem::connect(std::string(), whyNot);
    if (!sound) base::log("sound: no PulseAudio server (" + base::sanitizedForLog(whyNot) + "), casts go without sound");
  }
  if (sound) {
    services.environment = base::processEnvironment;
  } else {
    // Every capture would ask for sound and fail: casts go without it, the
    // way the sound switch turns it off.
    services.environment = [] {
      auto environment = base::processEnvironment();
      environment.insert_or_assign("ORVANTA_NO_AUDIO", std::string("1"));
      return environment;
    };
  }

  ScreenCapture::Wiring& capture = services.capture;
  const CaptureBackend backend = captureBackendFor(base::processEnvironment());
  base::log(backend == CaptureBackend::portal
                ? "capture: Wayland session, screens are shared through the desktop's screen-cast portal and PipeWire"
                : "capture: X11 session, screens are read from the X server");
  capture.service = makeCaptureService(backend, sound, std::make_shared<SettingsConsentStore>(setup.defaults));
  // Monotonic nanoseconds, the clock the sound server's times are read on.
  capture.uptime = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  capture.encoderFactory = std::make_shared<encoder::ffmpeg::FfmpegEncoderFactory>();
  capture.makeScaler = [] { return video::makeSwscaleScaler(); };
  capture.audioSystem = sound;
  capture.audioConverters = encoder::ffmpegAudioConverters();
  capture.soundDiagnostics = setup.defaults.boolean("diagnosticsEnabled").value_or(false);
  services.audioConverters = capture.audioConverters;
  if (!setup.smokeTest && backend == CaptureBackend::portal) {
    // A Wayland program sees the pointer only in what the portal's streams say.
    auto pointer = std::static_pointer_cast<platform::PortalCaptureService>(capture.service)->portalPointer();
    // Placed by the process's display service, installed by now.
    pointer->followDisplays(nullptr);
    capture.pointer = pointer;
  } else if (!setup.smokeTest) {
    capture.pointer = platform::X11PointerSource::connect();
    if (!capture.pointer) base::log("pointer: no X server with XFixes, the streams draw the pointer themselves");
  }
  if (!setup.smokeTest) {
    services.wifi = std::make_shared<wifi::LinuxWiFi>();
  }

  // AirPlay sessions keep the X pointer off the canvas and route the sound
  // through the same sound server; the lab build's fake TV follows
  // ORVANTA_AIRPLAY_FAKE. The canvas windows come with the display service.
  services.airPlay.pointer = capture.pointer;
  services.airPlay.audio = sound;
  services.airPlay.bundleIdentifier = defaultBundleIdentifier();
  if (const char* fake = std::getenv("ORVANTA_AIRPLAY_FAKE")) services.airPlay.fakeSwitch = std::string(fake);

  // Without the system bus or logind it logs once and holds nothing.
  services.power = setup.smokeTest ? std::make_unique<power::LogindPower>(setup.queue, power::LogindPower::Buses{})
                                   : power::makeSystemPower(setup.queue);
  // The statistics service outlives every session: not owned here.
  services.telemetry = std::shared_ptr<model::Telemetry>(std::shared_ptr<void>(), &setup.telemetry);
  return services;
}

std::shared_ptr<platform::DisplayServer> desktopDisplays(base::MainQueue& queue, base::Defaults& defaults) {
  const auto environment = base::processEnvironment();
  if (captureBackendFor(environment) == CaptureBackend::portal) {
    // The X server there is XWayland's: its screens are not the desktop's.
    const auto desktop = environment.find("XDG_CURRENT_DESKTOP");
    std::string whyNot;
    std::shared_ptr<platform::DisplayServer> server = platform::PortalDisplayServer::connect(
        queue,
        {.desktop = desktop == environment.end() ? std::string() : desktop->second,
         .monitors = desktopVirtualMonitors(),
         .consent = std::make_shared<SettingsConsentStore>(defaults)},
        whyNot);
    if (!server) base::log("displays: " + whyNot + ", no extended screens");
    return server;
  }
  std::shared_ptr<platform::DisplayServer> server = platform::X11DisplayServer::connect(queue);
  if (!server) base::log("displays: no X server with RandR 1.5, no extended screens");
  return server;
}

InstalledDisplays::InstalledDisplays(std::shared_ptr<platform::DisplayServer> server) : server_(std::move(server)) {
  platform::setCurrentDisplayServer(server_);
}

InstalledDisplays::~InstalledDisplays() {
  if (platform::currentDisplayServer() == server_) platform::setCurrentDisplayServer(nullptr);
}

std::function<base::Task<std::optional<UltraHDEncoderCapacity>>()> ultraHDEncoderMeasurement(
    base::MainQueue& queue, std::shared_ptr<const system::SystemInfo> info) {
  return [&queue, info = std::move(info)] {
    return UltraHDEncoderProbe::measure(
        {.mainQueue = &queue, .encoderFactory = std::make_shared<encoder::ffmpeg::FfmpegEncoderFactory>()}, info);
  };
}

}  // namespace pelorin::app
