/*
 * Lets tests drive the application model and its widgets without a desktop, a network or a real
 * permission prompt. ModelRig builds a CastModel over its own simulated members; a test changes
 * those members and runs the queue to make the model react. The telemetry and opener doubles stand
 * apart from the rig, and a test passes them to the code that needs them.
 */
#pragma once
// Shared by the application's in-process tests: an offscreen QApplication,
// and a model on the virtual clock with a simulated network, permission and
// a listing that counts its requests.
#include <QApplication>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/virtual_main_queue.h"
#include "model/cast_model.h"
#include "model/telemetry.h"
#include "platform/dnssd/sim/sim_service_browser.h"
#include "platform/screen_access/sim/sim_screen_access.h"
#include "platform/system/sim/sim_system_info.h"
#include "support/tree_paths.h"
#include "ui/windows/url_opener.h"

namespace pelorin::app::test {

inline QApplication& widgetApplication() {
  // Qt allows one application object per process, so tests share it. A plain QCoreApplication
  // created earlier would fail this cast and lead to a second construction.
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  // A desktop's screen (Qt's own offscreen screen is smaller than the window).
  const std::string platform = "offscreen:configfile=" + pelorin::testing::sourcePath("tests/app/offscreen-desktop.json");
  ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
  // QApplication keeps referring to argc and argv, so they are static and outlive this call.
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  static auto* application = new QApplication(argc, argv);
  return *application;
}

class CountingListing final : public SourceListing {
 public:
  // Completes before returning, with whatever content the test has set, so asked is already raised
  // when the completion runs.
  void shareableContent(Completion completion) override {
    ++asked;
    completion(content, "");
  }
  int asked = 0;
  ShareableContent content;
};

struct RecordingTelemetry final : model::Telemetry {
  struct Signal {
    std::string type;
    Json::Value payload;
  };
  void signal(const std::string& type, const Json::Value& payload, std::optional<double>) override {
    received.push_back({type, payload});
  }
  base::Task<void> flush() override { co_return; }
  std::vector<Signal> received;
};

// Keeps the addresses a view would have opened.
class RecordingOpener final : public windows::UrlOpener {
 public:
  bool open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

struct ModelRig {
  explicit ModelRig(screen_access::SimScreenAccess::State access = screen_access::SimScreenAccess::State::granted)
      : access(access) {
    CastDiscoveryOptions options;
    options.bundleIdentifier = "app.pelorin.mac";
    options.thisMac = [] { return ThisMac{"Bureau", {"192.0.2.99"}}; };
    // The constructor parameter access hides the member of that name; this->access passes the
    // simulated permission, not the initial state.
    model = std::make_unique<CastModel>(CastModelServices{queue, defaults, network.factory(), network.factory(),
                                                          listing, this->access, info, false, {}, options, 4242});
  }

  base::VirtualMainQueue queue;
  base::MemoryDefaults defaults;
  dnssd::SimDnsSd network;
  CountingListing listing;
  screen_access::SimScreenAccess access;
  system::SimSystemInfo info;
  // Declared last, so the model is destroyed before the services it was built on.
  std::unique_ptr<CastModel> model;
};

}  // namespace pelorin::app::test
