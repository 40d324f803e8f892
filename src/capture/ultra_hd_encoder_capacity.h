#pragma once
// The measured 4K capacity of this computer's video encoder, and the figures
// of one timed run.
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pelorin {

struct UltraHDEncoderCapacity {
  // Sustainable 4K frame rate: 60, 30, or 0 for none.
  std::int64_t frameRate = 0;
  // Encode latencies of the deciding 3840 × 2160 run and of the 1920 × 1080
  // run made just before it, in milliseconds; +∞ when nothing came out.
  double ultraHDMedianMilliseconds = 0;
  double ultraHDP95Milliseconds = 0;
  double fullHDMedianMilliseconds = 0;
  // What the figures hold for: this computer and its system when measured.
  std::string machine;
  std::string system;

  bool operator==(const UltraHDEncoderCapacity&) const = default;

  // The result of one timed run.
  struct Run {
    std::int64_t submittedCount = 0;  // frames submitted after the warm-up
    std::int64_t measuredCount = 0;   // of those, frames whose output arrived
    double medianMilliseconds = 0;    // +∞ when none was measured
    double p95Milliseconds = 0;       // +∞ when none was measured

    bool operator==(const Run&) const = default;
  };

  // All six keys. A latency that is not finite is written as null, so a
  // result without any 4K output can be stored too.
  Json::Value toJson() const;
  // Nothing unless all six keys are there with their types; null latencies
  // read back as +∞.
  static std::optional<UltraHDEncoderCapacity> fromJson(const Json::Value& json);
};

}  // namespace pelorin
