#pragma once
// Environment switches (ORVANTA_…, PELORIN_LAB_…).
#include <optional>
#include <string>

namespace pelorin::base {

// The variable's value, or nothing when unset.
std::optional<std::string> environment(const char* name);

}  // namespace pelorin::base
