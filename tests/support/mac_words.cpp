#include "support/mac_words.h"

namespace pelorin::testing {

namespace {

// ASCII letters, and the bytes of letters beyond ASCII (UTF-8): "Macédoine"
// is one word, not "Mac".
bool letter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || byte >= 0x80;
}

}  // namespace

std::optional<std::string> macWord(std::string_view text) {
  for (std::size_t start = 0; start < text.size(); ++start) {
    if (!letter(text[start]) || (start > 0 && letter(text[start - 1]))) continue;
    std::size_t end = start;
    while (end < text.size() && letter(text[end])) ++end;
    const std::string_view word = text.substr(start, end - start);
    for (std::string_view named : {"Mac", "iMac", "MacBook", "Macmini", "Macintosh", "macOS"}) {
      if (word == named) return std::string(word);
    }
    start = end;
  }
  return std::nullopt;
}

}  // namespace pelorin::testing
