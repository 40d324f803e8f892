/*
 * Checks that a typed read of the app's table gives a value only when the stored type matches, and
 * nothing for a missing name.
 */
#include "base/app_info.h"

#include <gtest/gtest.h>

namespace pelorin::base {
namespace {

TEST(AppInfoTest, TypedReadsGiveNothingForOtherTypes) {
  Json::Value table(Json::objectValue);
  table["QVRForceUltraHD"] = true;
  table["QVRTelemetryAppID"] = "A1B2";
  table["QVRTelemetryTestMode"] = "true";
  const TableAppInfo info(table);
  EXPECT_EQ(info.boolean("QVRForceUltraHD"), true);
  EXPECT_EQ(info.text("QVRTelemetryAppID"), "A1B2");
  EXPECT_EQ(info.boolean("QVRTelemetryTestMode"), std::nullopt);
  EXPECT_EQ(info.text("QVRForceUltraHD"), std::nullopt);
  EXPECT_EQ(info.value("QVRMissing"), std::nullopt);
  // A table that is not a JSON object answers like an empty one.
  EXPECT_EQ(TableAppInfo(Json::Value("not a table")).value("QVRForceUltraHD"), std::nullopt);
}

}  // namespace
}  // namespace pelorin::base
