#pragma once
// Environment switches (ORVANTA_…, PELORIN_LAB_…).
#include <map>
#include <optional>
#include <string>

namespace pelorin::base {

// The variable's value, or nothing when unset.
std::optional<std::string> environment(const char* name);
// Every variable of this process.
std::map<std::string, std::string> processEnvironment();

}  // namespace pelorin::base
