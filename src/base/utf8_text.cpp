#include "base/utf8_text.h"

#include <locale.h>
#include <wctype.h>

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

// Characters that change how the text around them is drawn or ordered
// without being seen: a name could otherwise pass for another one.
bool isDirectionControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string displayName(std::string_view text) {
  auto decoded = decode(text);
  if (!decoded) return {};
  std::u32string shown;
  shown.reserve(decoded->size());
  for (char32_t c : *decoded) {
    const bool breaking = c == U'\t' || c == 0x2028 || c == 0x2029 || (isSpaceOrNewline(c) && isControl(c));
    if (breaking) {
      shown += U' ';
    } else if (!isControl(c) && !isDirectionControl(c)) {
      shown += c;
    }
  }
  // Spaces alone show nothing either.
  if (trimmed(shown, isSpaceOrNewline).empty()) return {};
  return encode(shown);
}

}  // namespace pelorin::utf8
