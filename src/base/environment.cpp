/*
 * Copies environment variables out of the C library's storage into strings the caller owns.
 */
#include "base/environment.h"

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace pelorin::base {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // Only the first "=" splits, so A=b=c gives A the value b=c. For a repeated name, emplace
    // keeps the first entry.
    variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return variables;
}

}  // namespace pelorin::base
