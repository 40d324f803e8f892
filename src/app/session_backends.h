#pragma once
// What this application's Cast sessions run on: the X server's capture (or,
// on a Wayland desktop, its screen-cast portal) with
// the sound server's system sound, FFmpeg's encoders, OpenSSL's TLS and the
// login manager's power management. A service that cannot be reached leaves
// one log line and a session that does without it.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/defaults.h"
#include "base/main_queue.h"
#include "base/task.h"
#include "capture/ultra_hd_encoder_capacity.h"
#include "model/cast_session_services.h"
#include "model/telemetry.h"
#include "platform/display/display_server.h"
#include "platform/system/system_info.h"

namespace pelorin::app {

struct SessionBackendsSetup {
  base::MainQueue& queue;
  // The model's settings ("diagnosticsEnabled", the screen-cast consent's
  // restore tokens).
  base::Defaults& defaults;
  // Lives as long as the process.
  model::Telemetry& telemetry;
  // Roots of device authentication; nothing: the public Cast roots.
  std::optional<std::vector<Bytes>> trustRoots;
  // Smoke runs reach no system service: no sound server, no bus, no X
  // pointer, no Wi-Fi (their casts, if any, go without sound and hold no
  // inhibitor).
  bool smokeTest = false;
};

CastSessionServices sessionBackends(const SessionBackendsSetup& setup);

// The desktop's display service, for extended screens and the pointer's
// display bounds: on a Wayland session the compositor's display
// configuration with the portal's virtual monitors (their restore tokens
// kept in `defaults`), else the X server's RandR; null (and one log line)
// without either.
std::shared_ptr<platform::DisplayServer> desktopDisplays(base::MainQueue& queue, base::Defaults& defaults);

// The process's display service while this lives: installed before the model
// reads it, taken away before the queue it reads on goes.
class InstalledDisplays {
 public:
  explicit InstalledDisplays(std::shared_ptr<platform::DisplayServer> server);
  ~InstalledDisplays();
  InstalledDisplays(const InstalledDisplays&) = delete;
  InstalledDisplays& operator=(const InstalledDisplays&) = delete;
  const std::shared_ptr<platform::DisplayServer>& server() const { return server_; }

 private:
  std::shared_ptr<platform::DisplayServer> server_;
};

// The one-time measurement of this computer's 4K encoder, on FFmpeg's encoders.
std::function<base::Task<std::optional<UltraHDEncoderCapacity>>()> ultraHDEncoderMeasurement(
    base::MainQueue& queue, std::shared_ptr<const system::SystemInfo> info);

// The roots the program checks TVs against. The shipped program has its own
// definition (the public Cast roots); a test build of the program, another.
std::optional<std::vector<Bytes>> castTrustRoots();
// Whether TVs announced at this computer's own addresses are cast to: never
// in the shipped program; a test build's TVs listen on loopback.
bool castToThisComputer();

}  // namespace pelorin::app
