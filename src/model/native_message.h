#pragma once
// The streaming sender's French failure texts in the application's own words.
#include <string>
#include <string_view>

namespace pelorin {

// A text "<head> (W × H à F i/s)." optionally followed by " Essayez le
// réglage 720p." becomes the head looked up in the strings table, " (W × H,
// F i/s)." and the familiar advice; any other text is looked up whole.
std::string nativeMessage(std::string_view text);

}  // namespace pelorin
