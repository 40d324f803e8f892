#pragma once
// Every stroke of the kit joins its corners with one miter limit.

namespace pelorin::kit {

// Qt measures the miter from the join point, half the usual ratio of 10.
inline constexpr double kMiterLimit = 5;

}  // namespace pelorin::kit
