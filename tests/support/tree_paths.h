#pragma once
// Where the tests find the source tree and the build tree. Only one file of
// the support library is compiled with the two folders, so the other test
// files compile to the same objects from any clone (the compiler cache hits).
#include <string>

namespace pelorin::testing {

// A source-tree file, e.g. sourcePath("tests/cast/cast_message_peer.py").
std::string sourcePath(const std::string& relative);
// A file or folder of the build tree, e.g. buildPath("smoke-pictures").
std::string buildPath(const std::string& relative);

}  // namespace pelorin::testing
