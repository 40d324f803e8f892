// Which launches start an updater, and what the menu item does.
#include "app/updates.h"

#include <gtest/gtest.h>

#include "platform/update/sim/sim_updater.h"

namespace pelorin::app {
namespace {

// An unset optional leaves its entry out of the table, while a set one is stored as given, even if
// empty or not text. That lets a case tell a missing entry from a bad one.
base::TableAppInfo infoWith(std::optional<Json::Value> feed, std::optional<Json::Value> key) {
  Json::Value table(Json::objectValue);
  if (feed) table[Updates::kFeedKey] = *feed;
  if (key) table[Updates::kPublicKeyKey] = *key;
  return base::TableAppInfo(table);
}

TEST(Updates, OnlyTheReleaseOutsideSmokeRunsWithAFeedAndAKeyStartsOneUpdater) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> identity;
    std::optional<Json::Value> feed, key;
    bool starts;
  };
  const Json::Value feed = "https://orvanta.example/feed.json", key = "00ff";
  const std::vector<Case> cases = {
      {"the release", {}, "app.pelorin.mac", feed, key, true},
      {"the lab build", {}, "app.pelorin.mac.lab", feed, key, false},
      {"no identity", {}, std::nullopt, feed, key, false},
      {"a smoke run", {"--ui-smoke-test"}, "app.pelorin.mac", feed, key, false},
      {"an empty feed", {}, "app.pelorin.mac", Json::Value(""), key, false},
      {"no key", {}, "app.pelorin.mac", feed, std::nullopt, false},
      {"a key that is not text", {}, "app.pelorin.mac", feed, Json::Value(3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = infoWith(c.feed, c.key);
    Updates updates;
    // Counts the factory's calls. It starts at 0 for each case, along with a new Updates, so no
    // case sees another's start.
    int made = 0;
    update::SimUpdater* updater = nullptr;
    const Updates::Launch launch{c.arguments, c.identity, info,
                                 [&](const std::string& gotFeed, const std::string& gotKey) {
                                   ++made;
                                   EXPECT_EQ(gotFeed, feed.asString());
                                   EXPECT_EQ(gotKey, key.asString());
                                   auto started = std::make_unique<update::SimUpdater>();
                                   // Ownership goes to the caller with the return; the test keeps
                                   // a plain pointer, read only while updates is in scope.
                                   updater = started.get();
                                   return started;
                                 }};
    updates.start(launch);
    // The second start must not call the factory again: for the release made stays 1, for the
    // other cases 0.
    updates.start(launch);
    EXPECT_EQ(made, c.starts ? 1 : 0) << "once per process";
    updates.checkForUpdates();  // nothing when none runs
    // With no updater the pointer is still null, and the call above only has to return.
    if (updater) { EXPECT_EQ(updater->checks, 1); }
  }
}

}  // namespace
}  // namespace pelorin::app
