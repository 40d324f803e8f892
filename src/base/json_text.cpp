/*
 * Runs jsoncpp's reader and turns both of its ways of failing, a false result and an exception,
 * into false.
 */
#include "base/json_text.h"

#include <memory>
#include <string>

namespace pelorin::base {

bool parseJson(const Json::CharReaderBuilder& builder, std::string_view text, Json::Value& value) {
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const Json::Exception&) {
    return false;
  }
}

}  // namespace pelorin::base
