/*
 * Undoes the quoting in one pass over the first matching line, so a value never spans lines.
 */
#include "base/shell_file.h"

#include <fstream>

namespace pelorin::base {

std::optional<std::string> shellFileValue(const std::filesystem::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key + "=")) continue;
    std::string value;
    // Holds the open quote, or 0 outside quotes; an apostrophe between double quotes is kept, so
    // "it's" gives it's.
    char quote = 0;
    for (std::size_t i = key.size() + 1; i < line.size(); ++i) {
      const char c = line[i];
      if (quote == '\'') {
        if (c == '\'') quote = 0; else value += c;
      } else if (c == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (c == '"' || (c == '\'' && !quote)) {
        quote = quote == c ? 0 : c;
      } else {
        value += c;
      }
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace pelorin::base
