#pragma once
// Finds words that name the Mac or its system ("Mac", "iMac", "MacBook",
// "macOS"…) in a text: on Linux no text the user sees may hold one. Case
// matters and only whole words count, so "machine" or "Macédoine" pass.
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::testing {

// The first such word in `text`, if any.
std::optional<std::string> macWord(std::string_view text);

}  // namespace pelorin::testing
