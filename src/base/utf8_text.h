#pragma once
// Text from the network arrives as bytes: strict UTF-8 decoding and the
// white-space classes used to trim announced values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelorin::utf8 {

// Nothing when the bytes are not strict UTF-8 (overlong forms, surrogates,
// values above U+10FFFF and cut sequences are refused).
std::optional<std::u32string> decode(std::span<const std::uint8_t> bytes);
std::optional<std::u32string> decode(std::string_view bytes);
std::string encode(std::u32string_view text);

// Unicode space separators and tab.
bool isSpace(char32_t c);
// Spaces plus line and paragraph separators, LF, VT, FF, CR and NEL.
bool isSpaceOrNewline(char32_t c);

// Lower case by the Unicode case mapping; bytes that are not UTF-8 only get
// their ASCII letters lowered.
std::string lowercased(std::string_view text);

// A name from the network as it may be shown: line breaks and tabs become
// one space each, other control characters and the invisible direction
// marks, embeddings, overrides and isolates are dropped. Text that is not
// UTF-8, or with nothing but spaces left, gives the empty text.
std::string displayName(std::string_view text);

template <typename Predicate>
std::u32string_view trimmed(std::u32string_view text, Predicate drop) {
  while (!text.empty() && drop(text.front())) text.remove_prefix(1);
  while (!text.empty() && drop(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace pelorin::utf8
