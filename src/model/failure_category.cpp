#include "model/failure_category.h"

#include <array>
#include <vector>

namespace pelorin {
namespace {

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;  // À…Þ, not ×
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;  // Ā…ķ
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;  // Ĺ…Ň
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;  // Ŋ…ŷ, Œ
  if (c == 0x178) return 0xFF;                               // Ÿ
  if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;  // Ź…Ž
  return c;
}

struct Category {
  const char* name;
  std::vector<std::string_view> keywords;
};

}  // namespace

std::string lowerCased(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Only two-byte sequences (U+0080…U+07FF) hold letters that change here.
    if (lead >= 0xC2 && lead <= 0xDF && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      const char32_t c = ((lead & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      appendUtf8(out, lower(c));
      i += 2;
    } else {
      out += lead < 0x80 ? static_cast<char>(lower(lead)) : text[i];
      ++i;
    }
  }
  return out;
}

std::string failureCategory(std::string_view text) {
  static const std::array<Category, 7> categories{{
      {"permission", {"autorise", "permission", "enregistrement de l", "allow", "screen recording"}},
      {"virtualDisplay",
       {"écran virtuel", "second écran", "disposition", "virtual screen", "second screen", "arrangement"}},
      {"videoFormat", {"format vidéo", "h.264", "encodeur", "video format", "encoder"}},
      {"tvUnreachable",
       {"ne répond", "injoignable", "connexion", "réseau", "délai", "not responding", "connect", "network",
        "timed out"}},
      {"capture", {"capture"}},
      {"firstImage", {"première image", "first image"}},
      {"source", {"plus disponible", "no longer available"}},
  }};
  const std::string lowered = lowerCased(text);
  for (const auto& category : categories) {
    for (auto keyword : category.keywords) {
      if (lowered.find(keyword) != std::string::npos) return category.name;
    }
  }
  return "other";
}

}  // namespace pelorin
