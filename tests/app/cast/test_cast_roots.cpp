// This test build of the program checks TVs against the root certificate
// (DER) in the file named by PELORIN_TEST_CAST_ROOT, made by the test; without
// one it trusts no TV at all. Its TVs are on this computer's loopback.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/session_backends.h"

namespace pelorin::app {

std::optional<std::vector<Bytes>> castTrustRoots() {
  std::vector<Bytes> roots;
  if (const char* path = std::getenv("PELORIN_TEST_CAST_ROOT")) {
    std::ifstream in(path, std::ios::binary);
    Bytes root((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!root.empty()) roots.push_back(std::move(root));
  }
  return roots;
}

// The test's fake TVs listen on loopback.
bool castToThisComputer() { return true; }

}  // namespace pelorin::app
