#pragma once
// Text from the network arrives as bytes: strict UTF-8 decoding, the
// white-space classes used to trim announced values, and names cleaned and
// cut for showing.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The longest name shown, in characters as a reader counts them (a letter
// and its accents are one): a status line still holds it.
inline constexpr std::size_t kShownNameCharacters = 40;

// Text from the network with only what can be seen: line breaks and tabs
// become one space each, the braille blank becomes a space, and control
// characters, format characters (direction marks, joiners, soft hyphen,
// tags…) and the characters that show nothing (fillers, variation
// selectors) are dropped. Text that is not UTF-8, or with nothing but
// spaces left, gives the empty text.
std::string visibleText(std::string_view text);

// A name from the network as it may be shown: visibleText() cut to
// kShownNameCharacters characters.
std::string displayName(std::string_view text);

// UTF-8 text of more than `characters` characters cut to `characters - 1`
// of them followed by "…"; a cut never falls inside a character (letter
// with its marks, emoji sequence). Spaces before the "…" are dropped.
std::string ellipsized(std::string_view text, std::size_t characters);

// Byte offsets where the characters of UTF-8 text start, as a reader
// counts characters, followed by the text's size.
std::vector<std::size_t> characterBoundaries(std::string_view text);

// How a shown name looks to a reader: compatibility forms folded (full-width
// and mathematical letters, ligatures), then the confusables skeleton of
// Unicode TS #39 (capital I and small l, Cyrillic and Greek letters that
// look Latin, any order of accents), every run of spaces one space and
// spaces at either end counting for nothing. Names that look alike give
// equal texts; the text itself is not meant to be shown.
std::string look(std::string_view shown);

template <typename Predicate>
std::u32string_view trimmed(std::u32string_view text, Predicate drop) {
  while (!text.empty() && drop(text.front())) text.remove_prefix(1);
  while (!text.empty() && drop(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace pelorin::utf8
