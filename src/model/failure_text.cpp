/*
 * Cleans a failure text in one pass over its UTF-8 sequences, copying whole characters so that the
 * cut never splits one.
 */
#include "model/failure_text.h"

#include "base/utf8.h"

namespace pelorin {

std::string cleanedFailureText(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = base::utf8SequenceLength(text, at);
    if (length == 0) {
      // Skipping a single byte lets reading resume at the next valid character.
      ++at;
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[at]);
    const bool space = lead == '\t' || lead == '\n' || lead == '\r';
    // C0 controls, DEL, and C1 controls (U+0080…U+009F: C2 80…C2 9F).
    const bool control =
        lead < 0x20 || lead == 0x7F || (lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F);
    if (!control || space) {
      // Tested only when another character would be kept: with a limit of 3, "abc" stays whole and
      // "abcd" becomes "abc…".
      if (characters == limit) {
        out += "…";
        break;
      }
      if (space) {
        out += ' ';
      } else {
        out.append(text.substr(at, length));
      }
      ++characters;
    }
    at += length;
  }
  return out;
}

}  // namespace pelorin
