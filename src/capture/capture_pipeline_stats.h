#pragma once
#include <optional>

namespace pelorin {

// Delivery and encoder latency of the capture pipeline, about once a second.
struct CapturePipelineStats {
  std::optional<double> captureDeliveryP50;  // ms
  std::optional<double> captureDeliveryP95;
  std::optional<double> encoderP50;
  std::optional<double> encoderP95;
  int frameRateCap = 0;

  bool operator==(const CapturePipelineStats&) const = default;
};

}  // namespace pelorin
