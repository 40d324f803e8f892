/*
 * Replaces control characters by spaces and, for actions, doubles each ampersand, so that Qt shows
 * outside text as plain characters.
 */
#include "ui/windows/outside_text.h"

namespace pelorin::windows {
namespace {

std::string cleaned(std::string_view text, bool doubleAmpersands) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 … U+009F, the C1 controls, in UTF-8.
      out += ' ';
      // The second byte is skipped too, so C2 85 gives one space, not two; other bytes from 0x80
      // up are copied unchanged.
      ++i;
    } else if (c == '&' && doubleAmpersands) {
      out += "&&";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string rowText(std::string_view text) { return cleaned(text, false); }

std::string actionText(std::string_view text) { return cleaned(text, true); }

}  // namespace pelorin::windows
