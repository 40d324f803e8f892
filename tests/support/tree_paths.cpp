/*
 * Joins a relative path to a folder fixed at compile time, without checking that it exists.
 */
#include "support/tree_paths.h"

namespace pelorin::testing {

std::string sourcePath(const std::string& relative) { return std::string(PELORIN_SOURCE_DIR) + "/" + relative; }

std::string buildPath(const std::string& relative) { return std::string(PELORIN_BINARY_DIR) + "/" + relative; }

}  // namespace pelorin::testing
