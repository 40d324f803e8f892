#pragma once
// Typed reads of JSON values shared by the settings store and the info table:
// nothing when absent or of another type.
#include <json/value.h>

#include <optional>
#include <string>

namespace pelorin::base {

std::optional<bool> booleanOf(const std::optional<Json::Value>& value);
std::optional<std::string> textOf(const std::optional<Json::Value>& value);

}  // namespace pelorin::base
