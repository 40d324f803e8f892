#pragma once
// A whole file in one read, as text or bytes; empty when it cannot be read.
// Decoded pictures run to hundreds of megabytes: stream iterators read them
// byte by byte, which took most of a test's time under the sanitizers.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pelorin::testing {

template <typename Container = std::string>
Container fileContents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  Container contents(static_cast<std::size_t>(in.tellg()), 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
  return contents;
}

}  // namespace pelorin::testing
