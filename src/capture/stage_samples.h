#pragma once
// Latency samples of one pipeline stage, in milliseconds, in arrival order.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

namespace pelorin {

struct StageSamples {
  static constexpr std::size_t kLimit = 128;

  std::vector<double> values;

  StageSamples() { values.reserve(kLimit); }

  // Kept only while fewer than kLimit are held.
  void add(double value) {
    if (values.size() < kLimit) values.push_back(value);
  }
  // Empties, keeping the room.
  void clear() { values.clear(); }

  // The value at ⌈(n − 1) × q⌉ of the sorted values, q clamped to 0…1;
  // nothing when empty.
  std::optional<double> percentile(double q) const {
    if (values.empty()) return std::nullopt;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    q = q <= 0 ? 0 : (q > 1 ? 1 : q);
    const auto last = sorted.size() - 1;
    const auto index = std::min<std::size_t>(last, static_cast<std::size_t>(std::ceil(static_cast<double>(last) * q)));
    return sorted[index];
  }
};

}  // namespace pelorin
