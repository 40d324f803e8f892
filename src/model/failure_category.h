#pragma once
// The short statistics category of a failure text.
#include <string>
#include <string_view>

namespace pelorin {

// "permission", "virtualDisplay", "videoFormat", "tvUnreachable", "capture",
// "firstImage", "source" or "other": the first category, in that order, with
// a keyword that the lower-cased text contains.
std::string failureCategory(std::string_view text);

}  // namespace pelorin
