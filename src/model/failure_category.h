#pragma once
// The short statistics category of a failure text.
#include <string>
#include <string_view>

namespace pelorin {

// "permission", "virtualDisplay", "videoFormat", "tvUnreachable", "capture",
// "firstImage", "source" or "other": the first category, in that order, with
// a keyword that the lower-cased text contains.
std::string failureCategory(std::string_view text);

// Lower case for ASCII, Latin-1 and Latin Extended-A letters (what French
// and English failure texts use); other characters pass unchanged.
std::string lowerCased(std::string_view text);

}  // namespace pelorin
