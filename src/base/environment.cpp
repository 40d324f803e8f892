#include "base/environment.h"

#include <cstdlib>

namespace pelorin::base {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace pelorin::base
