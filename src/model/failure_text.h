#pragma once
// Texts that come from a TV or a library before they are shown as a failure.
#include <cstddef>
#include <string>
#include <string_view>

namespace pelorin {

// The longest failure text shown, in characters.
inline constexpr std::size_t kFailureTextLimit = 300;

// Control characters removed (tabs and line breaks become spaces), bytes that
// are not UTF-8 dropped, and at most `limit` characters kept, the cut marked
// with "…".
std::string cleanedFailureText(std::string_view text, std::size_t limit = kFailureTextLimit);

}  // namespace pelorin
