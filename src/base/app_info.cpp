/*
 * Answers typed lookups in a table that stays fixed once built. boolean() and text() pass the
 * result of the virtual value() to the shared converters, so a subclass supplies only the raw
 * lookup.
 */
#include "base/app_info.h"

#include <json/reader.h>

#include <memory>

#include "base/json_types.h"

namespace pelorin::base {
namespace {

// The build option's text, checked to be a JSON object when configuring.
constexpr const char kBuiltInTable[] =
#include "app_info_table.inc"
    ;

Json::Value parsedTable(const std::string& text) {
  Json::Value table;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // Text that does not parse becomes an empty object, so lookups in it give nothing.
  if (!reader->parse(text.data(), text.data() + text.size(), &table, &errors)) return Json::objectValue;
  return table;
}

}  // namespace

std::optional<bool> AppInfo::boolean(const std::string& key) const { return booleanOf(value(key)); }

std::optional<std::string> AppInfo::text(const std::string& key) const { return textOf(value(key)); }

TableAppInfo::TableAppInfo(Json::Value table)
    : table_(table.isObject() ? std::move(table) : Json::Value(Json::objectValue)) {}

std::optional<Json::Value> TableAppInfo::value(const std::string& key) const {
  // Tested first so that a missing key gives nothing, while a key stored as null still gives a
  // null value.
  if (!table_.isMember(key)) return std::nullopt;
  return table_[key];
}

const AppInfo& builtInAppInfo() {
  static const TableAppInfo info(parsedTable(kBuiltInTable));
  return info;
}

}  // namespace pelorin::base
