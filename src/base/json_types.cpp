/*
 * Converts a JSON value only when its type already matches.
 */
#include "base/json_types.h"

namespace pelorin::base {

std::optional<bool> booleanOf(const std::optional<Json::Value>& value) {
  // asBool() alone would also turn the number 1 into true.
  if (!value || !value->isBool()) return std::nullopt;
  return value->asBool();
}

std::optional<std::string> textOf(const std::optional<Json::Value>& value) {
  if (!value || !value->isString()) return std::nullopt;
  return value->asString();
}

}  // namespace pelorin::base
