#pragma once
#include <cstdint>
#include <vector>

namespace pelorin {

using Bytes = std::vector<std::uint8_t>;

}  // namespace pelorin
