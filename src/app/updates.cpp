/*
 * Decides at launch whether an updater exists, and passes later menu requests to it. start() tests
 * its conditions in order and leaves controller_ null at the first that fails, so
 * checkForUpdates() then does nothing.
 */
#include "app/updates.h"

#include <algorithm>

namespace pelorin::app {

Updates& Updates::shared() {
  static Updates updates;
  return updates;
}

void Updates::start(const Launch& launch) {
  // A second start() keeps the running updater instead of replacing it.
  if (controller_) return;
  const auto& arguments = launch.arguments;
  if (std::find(arguments.begin(), arguments.end(), "--ui-smoke-test") != arguments.end()) return;
  if (!launch.bundleIdentifier || *launch.bundleIdentifier != kReleaseIdentity) return;
  const std::optional<std::string> feed = launch.info.text(kFeedKey);
  if (!feed || feed->empty()) return;
  const std::optional<std::string> key = launch.info.text(kPublicKeyKey);
  if (!key || key->empty()) return;
  controller_ = launch.makeUpdater(*feed, *key);
}

void Updates::checkForUpdates() {
  if (controller_) controller_->checkForUpdates();
}

}  // namespace pelorin::app
