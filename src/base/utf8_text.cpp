#include "base/utf8_text.h"

#include <locale.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <wctype.h>

#include <memory>

namespace pelorin::utf8 {

std::optional<std::u32string> decode(std::span<const std::uint8_t> bytes) {
  std::u32string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      text += char32_t(lead);
      ++i;
      continue;
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    if (bytes.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const std::uint8_t next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return std::nullopt;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    text += value;
    i += length;
  }
  return text;
}

std::optional<std::u32string> decode(std::string_view bytes) {
  return decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool isSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U' ':
    case 0x00A0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isSpaceOrNewline(char32_t c) {
  switch (c) {
    case U'\n':
    case 0x0B:
    case 0x0C:
    case U'\r':
    case 0x0085:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return isSpace(c);
  }
}

std::string lowercased(std::string_view text) {
  auto decoded = decode(text);
  if (!decoded) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return lowered;
  }
  static const locale_t unicode = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return made ? made : newlocale(LC_CTYPE_MASK, "C", locale_t(0));
  }();
  for (char32_t& c : *decoded) {
    if (c < 0x80) {
      if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    } else if (unicode) {
      c = char32_t(towlower_l(wint_t(c), unicode));
    }
  }
  return encode(*decoded);
}

namespace {

// Characters that are never seen yet change how a name reads: a name could
// otherwise pass for another one. Unicode lists them: the format characters
// (category Cf: direction marks and isolates, zero-width space and joiners,
// word joiner, byte order mark, soft hyphen, tags…) and the default-ignorable
// code points, which add the fillers and the marks with no glyph of their own:
//
//   U+034F          combining grapheme joiner
//   U+115F, U+1160  Hangul choseong and jungseong fillers
//   U+17B4, U+17B5  Khmer inherent vowels
//   U+180B…U+180F   Mongolian free variation selectors and vowel separator
//   U+3164          Hangul filler
//   U+FE00…U+FE0F   variation selectors (an emoji keeps its glyph)
//   U+FFA0          halfwidth Hangul filler
//   U+E0100…        variation selectors supplement, and the reserved
//                   invisible code points around them
bool showsNothing(char32_t c) {
  return u_charType(UChar32(c)) == U_FORMAT_CHAR || u_hasBinaryProperty(UChar32(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The braille blank is drawn as an empty cell: a space, not a letter.
constexpr char32_t kBrailleBlank = 0x2800;

struct BreakIteratorClose {
  void operator()(UBreakIterator* breaks) const { ubrk_close(breaks); }
};
struct TextClose {
  void operator()(UText* text) const { utext_close(text); }
};

}  // namespace

std::string visibleText(std::string_view text) {
  auto decoded = decode(text);
  if (!decoded) return {};
  std::u32string shown;
  shown.reserve(decoded->size());
  for (char32_t c : *decoded) {
    const bool breaking = c == U'\t' || c == 0x2028 || c == 0x2029 || (isSpaceOrNewline(c) && isControl(c));
    if (breaking || c == kBrailleBlank) {
      shown += U' ';
    } else if (!isControl(c) && !showsNothing(c)) {
      shown += c;
    }
  }
  // Spaces alone show nothing either.
  if (trimmed(shown, isSpaceOrNewline).empty()) return {};
  return encode(shown);
}

std::string displayName(std::string_view text) { return ellipsized(visibleText(text), kShownNameCharacters); }

std::vector<std::size_t> characterBoundaries(std::string_view text) {
  std::vector<std::size_t> boundaries;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, TextClose> units(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
  std::unique_ptr<UBreakIterator, BreakIteratorClose> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), units.get(), &status);
  if (U_SUCCESS(status)) {
    for (std::int32_t at = ubrk_first(breaks.get()); at != UBRK_DONE; at = ubrk_next(breaks.get())) {
      boundaries.push_back(static_cast<std::size_t>(at));
    }
  }
  if (boundaries.empty() || boundaries.back() != text.size()) {
    // Without the break rules, code points: still never inside one.
    boundaries.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) boundaries.push_back(i);
    }
    boundaries.push_back(text.size());
  }
  return boundaries;
}

std::string ellipsized(std::string_view text, std::size_t characters) {
  if (characters == 0) return {};
  // A character holds at least one code point: short texts need no rules.
  std::size_t codePoints = 0;
  for (char c : text) codePoints += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (codePoints <= characters) return std::string(text);
  const std::vector<std::size_t> boundaries = characterBoundaries(text);
  if (boundaries.size() - 1 <= characters) return std::string(text);
  auto kept = decode(text.substr(0, boundaries[characters - 1]));
  if (!kept) return {};
  std::u32string_view head = *kept;
  while (!head.empty() && isSpaceOrNewline(head.back())) head.remove_suffix(1);
  return encode(head) + "…";
}

}  // namespace pelorin::utf8
