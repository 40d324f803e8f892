#pragma once
// Whether this process checks for updates at all, and the check the menu
// item asks for. Only the release build's identity, outside smoke runs and
// with a feed and its key in the build's info table, starts an updater.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_info.h"
#include "platform/update/updater.h"

namespace pelorin::app {

class Updates final {
 public:
  static constexpr const char* kFeedKey = "QVRUpdateFeed";
  static constexpr const char* kPublicKeyKey = "QVRUpdatePublicKey";
  static constexpr const char* kReleaseIdentity = "app.pelorin.mac";

  struct Launch {
    std::vector<std::string> arguments;
    std::optional<std::string> bundleIdentifier;
    const base::AppInfo& info;
    // Makes the started updater from the feed address and the key.
    std::function<std::unique_ptr<update::Updater>(const std::string& feed, const std::string& key)> makeUpdater;
  };

  static Updates& shared();

  // Once per process; every unmet condition ends it silently.
  void start(const Launch& launch);
  // The menu item: a check now when an updater runs, else nothing.
  void checkForUpdates();
  bool started() const { return controller_ != nullptr; }
  // Before the main queue goes: the updater's work belongs to it.
  void shutDown() { controller_.reset(); }

 private:
  std::unique_ptr<update::Updater> controller_;
};

}  // namespace pelorin::app
