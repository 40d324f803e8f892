#pragma once
// The process's one CastModel and what it runs on, chosen by the launch:
// a smoke run gets its own settings in memory and no network; the forced-4K
// launch keeps its settings in a file of its own.
#include <functional>
#include <memory>

#include "app/session_backends.h"
#include "app/ui_smoke.h"
#include "base/main_queue.h"
#include "model/capture_source_listing.h"
#include "model/cast_model.h"
#include "platform/dnssd/sim/sim_service_browser.h"
#include "platform/screen_access/x11/x11_screen_access.h"
#include "platform/system/system_info.h"

namespace pelorin::app {

struct AppModel {
  UISmoke::SettingsChoice settings;
  std::unique_ptr<dnssd::SimDnsSd> quietNetwork;  // smoke runs: nothing is searched
  // The desktop's displays (smoke runs: none), installed before the model
  // reads whether it can make extended screens.
  std::unique_ptr<InstalledDisplays> displays;
  std::unique_ptr<CaptureSourceListing> listing;
  screen_access::X11ScreenAccess access;
  std::shared_ptr<const system::SystemInfo> system;
  std::unique_ptr<CastModel> model;  // last: it uses everything above
};

namespace UISmoke {

// What sessions run on, made once the settings store is chosen.
using SessionMaker = std::function<CastSessionServices(base::Defaults& defaults)>;

// Called once, when the application first needs its model.
// `castToThisComputer`: TVs announced at this computer's addresses are listed
// (test builds, whose TVs listen on loopback).
std::unique_ptr<AppModel> makeModel(base::MainQueue& queue, const SmokeOptions& options, bool ultraHDForced,
                                    bool lab, const SessionMaker& session, bool castToThisComputer = false);

}  // namespace UISmoke
}  // namespace pelorin::app
