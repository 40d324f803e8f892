#pragma once
// Reading JSON text that comes from outside (peers, files on disk).
#include <json/reader.h>
#include <json/value.h>

#include <string_view>

namespace pelorin::base {

// Reads `text` with the reader settings of `builder` into `value`. False when
// the text is not JSON under those settings. jsoncpp's reader throws instead
// of failing on nesting deeper than its stack limit; that is not JSON either.
bool parseJson(const Json::CharReaderBuilder& builder, std::string_view text, Json::Value& value);

}  // namespace pelorin::base
