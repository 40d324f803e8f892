#pragma once
// What a Cast session runs on, chosen when the application is wired: the TLS
// connector and roots of the control channel, the capture's platform, sound
// encoding, power management, the usage statistics and the AirPlay
// canvas. Every member but the
// trust roots is needed once a session starts.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "airplay/airplay_session.h"
#include "base/environment.h"
#include "capture/screen_capture.h"
#include "model/telemetry.h"
#include "platform/encoder/audio/audio_converter.h"
#include "platform/power/power.h"
#include "platform/tls/tls_connection.h"
#include "platform/wifi/wifi.h"

namespace pelorin {

struct CastSessionServices {
  platform::TlsConnector connector;
  // Roots of device authentication; nothing: the two public Cast roots.
  std::optional<std::vector<Bytes>> trustRoots;
  // The capture's platform; the model sets the main queue.
  ScreenCapture::Wiring capture;
  // Tells whether Opus can be offered; without it the sound is AAC.
  std::shared_ptr<const encoder::AudioConverterFactory> audioConverters;
  std::shared_ptr<power::Power> power;
  std::shared_ptr<model::Telemetry> telemetry;
  // The Wi-Fi advice of the transport text; without it none is given.
  std::shared_ptr<wifi::WiFi> wifi;
  // What AirPlay sessions show their canvas window with, keep the pointer
  // and route the sound with; the model gives the main queue and the
  // current display service. Without a canvas service no AirPlay session
  // can start.
  AirPlaySession::Services airPlay;
  // The switches a start reads (ORVANTA_…), read again at every start.
  std::function<std::map<std::string, std::string>()> environment = base::processEnvironment;
};

}  // namespace pelorin
