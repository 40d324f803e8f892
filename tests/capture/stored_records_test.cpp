// Stored limits and capacities are files anyone can edit, and limits come
// from a TV's answer: every member of every type decodes to a value or to
// nothing, and a decoded value survives a second round.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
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

// Each member of `good` replaced by each odd value: whatever decodes gives
// the same value after a second round.
template <class Record>
void expectEveryMemberSafe(const Json::Value& good,
                           const std::function<std::optional<Json::Value>(const Record&)>& encode) {
  for (const std::string& key : good.getMemberNames()) {
    for (const Json::Value& value : oddValues()) {
      Json::Value json = good;
      json[key] = value;
      const auto decoded = Record::fromJson(json);
      if (!decoded) continue;
      const auto again = encode(*decoded);
      ASSERT_TRUE(again) << key << " = " << value.toStyledString();
      EXPECT_EQ(Record::fromJson(*again), decoded) << key << " = " << value.toStyledString();
    }
  }
}

TEST(StoredRecordsTest, ReceiverLimitsFromAnyMemberValue) {
  const ReceiverLimits good{1920, 1080, 60, 124416000, 20000000, 3840, 2160, false};
  expectEveryMemberSafe<ReceiverLimits>(*good.toJson(), [](const ReceiverLimits& r) { return r.toJson(); });
}

TEST(StoredRecordsTest, CapacityFromAnyMemberValue) {
  const UltraHDEncoderCapacity good{30, 20.0, 25.0, 4.5, "cpu / box / 4", "Debian / 6.1 / libavcodec 59"};
  expectEveryMemberSafe<UltraHDEncoderCapacity>(
      good.toJson(), [](const UltraHDEncoderCapacity& c) { return std::optional(c.toJson()); });
}

}  // namespace
}  // namespace pelorin
