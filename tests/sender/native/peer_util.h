/*
 * Turns bytes into lowercase hex and back, so that tests can compare packets as readable strings,
 * and runs the Python peer as a child process whose output comes back split into lines.
 */
#pragma once
// Hex helpers and the python peer (cast_peer.py) for the frame sender tests.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tree_paths.h"

namespace pelo::testing {

inline std::string ToHex(const std::uint8_t* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}
inline std::string ToHex(const std::vector<std::uint8_t>& v) { return ToHex(v.data(), v.size()); }

inline std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  // Two digits make one byte, and a lone last digit is dropped: "1a2" gives only 0x1a.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Runs cast_peer.py with `args`, feeding `input`; one output line per result.
inline std::vector<std::string> RunPeer(const std::vector<std::string>& args,
                                        const std::string& input) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                pelorin::testing::sourcePath("tests/sender/native/cast_peer.py")};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = pelorin::testing::runProcess(argv, input);
  std::vector<std::string> lines;
  if (result.exitCode != 0) {
    // A failed run gives a single line that carries the peer's error output, so a test comparing
    // results shows the cause in place of a bare mismatch.
    lines.push_back("peer failed: " + result.errors);
    return lines;
  }
  std::istringstream stream(result.output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace pelo::testing
