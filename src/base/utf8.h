#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace pelorin::base {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::span<const std::uint8_t> bytes);
bool isValidUtf8(std::string_view text);

}  // namespace pelorin::base
