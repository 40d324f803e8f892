// The shipped program checks TVs against the public Cast roots alone, and
// never takes this computer for a TV.
#include "app/session_backends.h"

namespace pelorin::app {

std::optional<std::vector<Bytes>> castTrustRoots() { return std::nullopt; }

bool castToThisComputer() { return false; }

}  // namespace pelorin::app
