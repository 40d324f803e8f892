#pragma once
// Runs a helper program (python3 peers, ffprobe, tshark…) to completion.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace pelorin::testing {

struct ProcessResult {
  int exitCode = -1;     // -1 when it could not start or was killed
  std::string output;    // standard output
  std::string errors;    // standard error
};

// Writes `input` to the program's standard input, closes it and collects
// both outputs until the program ends. argv[0] is looked up in PATH.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = {});

// Waits in real time (polling) for an outside program to become ready.
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace pelorin::testing
