/*
 * Sorts a failure text into a short category by searching it for French and English keywords, and
 * answers "other" when none occurs.
 */
#include "model/failure_category.h"

#include <array>
#include <vector>

#include "base/utf8_text.h"

namespace pelorin {
namespace {

struct Category {
  const char* name;
  std::vector<std::string_view> keywords;
};

}  // namespace

std::string failureCategory(std::string_view text) {
  // Order decides between several matches: "Capture permission denied" is "permission", not
  // "capture". Keywords must be written in lower case, because only the text is lowered. They
  // match inside words too, so "disconnected" counts as "tvUnreachable" through "connect".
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
  const std::string lowered = utf8::lowercased(text);
  for (const auto& category : categories) {
    for (auto keyword : category.keywords) {
      if (lowered.find(keyword) != std::string::npos) return category.name;
    }
  }
  return "other";
}

}  // namespace pelorin
