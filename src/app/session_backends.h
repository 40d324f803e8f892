#pragma once
// What this application's Cast sessions run on: the X server's capture with
// the sound server's system sound, FFmpeg's encoders, OpenSSL's TLS and the
// login manager's power management. A service that cannot be reached leaves
// one log line and a session that does without it.
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/defaults.h"
#include "base/main_queue.h"
#include "model/cast_session_services.h"
#include "model/telemetry.h"

namespace pelorin::app {

struct SessionBackendsSetup {
  base::MainQueue& queue;
  // The model's settings ("diagnosticsEnabled").
  const base::Defaults& defaults;
  // Lives as long as the process.
  model::Telemetry& telemetry;
  // Roots of device authentication; nothing: the public Cast roots.
  std::optional<std::vector<Bytes>> trustRoots;
  // Smoke runs reach no system service: no sound server, no bus (their
  // casts, if any, go without sound and hold no inhibitor).
  bool smokeTest = false;
};

CastSessionServices sessionBackends(const SessionBackendsSetup& setup);

// The roots the program checks TVs against. The shipped program has its own
// definition (the public Cast roots); a test build of the program, another.
std::optional<std::vector<Bytes>> castTrustRoots();

}  // namespace pelorin::app
