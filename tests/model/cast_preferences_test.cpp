#include "model/cast_preferences.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

TEST(CastPreferences, RemembersOnlyKnownApplicationsPerDevice) {
  base::MemoryDefaults defaults;
  CastPreferences preferences(defaults);
  EXPECT_EQ(preferences.receiverApp("tv-1"), std::nullopt);

  preferences.setReceiverApp("0F5096E8", "tv-1");
  preferences.setReceiverApp("674A0243", "tv-2");
  preferences.setReceiverApp("DEADBEEF", "tv-3");  // not a receiver the channel knows
  preferences.setReceiverApp("0F5096E8", "");
  EXPECT_EQ(preferences.receiverApp("tv-1"), "0F5096E8");
  EXPECT_EQ(preferences.receiverApp("tv-2"), "674A0243");
  EXPECT_EQ(preferences.receiverApp("tv-3"), std::nullopt);

  Json::Value stored = *defaults.dictionary("receiverApps");
  EXPECT_EQ(stored.getMemberNames(), (std::vector<std::string>{"tv-1", "tv-2"}));

  preferences.setReceiverApp("674A0243", "tv-1");
  EXPECT_EQ(preferences.receiverApp("tv-1"), "674A0243");
}

TEST(CastPreferences, ForeignStoredValuesGiveNothing) {
  base::MemoryDefaults defaults;
  CastPreferences preferences(defaults);
  Json::Value stored(Json::objectValue);
  stored["tv-1"] = "12345678";
  stored["tv-2"] = 42;
  stored["tv-3"] = "0F5096E8";
  defaults.set("receiverApps", stored);
  EXPECT_EQ(preferences.receiverApp("tv-1"), std::nullopt);
  EXPECT_EQ(preferences.receiverApp("tv-2"), std::nullopt);
  EXPECT_EQ(preferences.receiverApp("tv-3"), "0F5096E8");

  defaults.set("receiverApps", Json::Value("not a dictionary"));
  EXPECT_EQ(preferences.receiverApp("tv-3"), std::nullopt);
  preferences.setReceiverApp("674A0243", "tv-4");  // replaces what could not be read
  EXPECT_EQ(preferences.receiverApp("tv-4"), "674A0243");
}

}  // namespace
}  // namespace pelorin
