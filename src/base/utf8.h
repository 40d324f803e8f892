#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pelorin::base {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::span<const std::uint8_t> bytes);
bool isValidUtf8(std::string_view text);
// Length of the well-formed sequence starting at `text[i]` (same rules), or 0
// when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

}  // namespace pelorin::base
