// The shipped program checks TVs against the public Cast roots alone.
#include "app/session_backends.h"

namespace pelorin::app {

std::optional<std::vector<Bytes>> castTrustRoots() { return std::nullopt; }

}  // namespace pelorin::app
