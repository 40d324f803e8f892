// Stored limits and capacities are files anyone can edit, and limits come
// from a TV's answer: every member of every type decodes to a value or to
// nothing, and a decoded value survives a second round.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "capture/receiver_limits.h"
#include "capture/ultra_hd_encoder_capacity.h"

namespace pelorin {
namespace {

std::vector<Json::Value> oddValues() {
  Json::Value object(Json::objectValue);
  object["maxWidth"] = 1;
  Json::Value array(Json::arrayValue);
  array.append(1);
  return {Json::nullValue,
          true,
          Json::Int64(-1),
          Json::Int64(std::numeric_limits<std::int64_t>::min()),
          Json::UInt64(std::numeric_limits<std::uint64_t>::max()),
          1e308,
          -0.0,
          0.5,
          9.3e18,
          "3840",
          "",
          array,
          object};
}

TEST(StoredRecordsTest, ReceiverLimitsFromAnyMemberValue) {
  const ReceiverLimits base{1920, 1080, 60, 124416000, 20000000, 3840, 2160, false};
  const Json::Value good = *base.toJson();
  for (const std::string& key : good.getMemberNames()) {
    for (const Json::Value& value : oddValues()) {
      Json::Value json = good;
      json[key] = value;
      const auto decoded = ReceiverLimits::fromJson(json);
      if (!decoded) continue;
      const auto again = decoded->toJson();
      ASSERT_TRUE(again) << key << " = " << value.toStyledString();
      EXPECT_EQ(ReceiverLimits::fromJson(*again), decoded) << key << " = " << value.toStyledString();
    }
  }
}

TEST(StoredRecordsTest, CapacityFromAnyMemberValue) {
  const UltraHDEncoderCapacity base{30, 20.0, 25.0, 4.5, "cpu / box / 4", "Debian / 6.1 / libavcodec 59"};
  const Json::Value good = base.toJson();
  for (const std::string& key : good.getMemberNames()) {
    for (const Json::Value& value : oddValues()) {
      Json::Value json = good;
      json[key] = value;
      const auto decoded = UltraHDEncoderCapacity::fromJson(json);
      if (!decoded) continue;
      EXPECT_EQ(UltraHDEncoderCapacity::fromJson(decoded->toJson()), decoded)
          << key << " = " << value.toStyledString();
    }
  }
}

}  // namespace
}  // namespace pelorin
