#pragma once
// The model's session test fixture driven by a benchmark: a CastModel, the
// fake Cast receiver on loopback and the receiver simulator, with figures
// taken on the real clock.
#include <algorithm>
#include <chrono>
#include <vector>

#include "model/session/session_fixture.h"

namespace pelorin::testing {

using Steady = std::chrono::steady_clock;

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double milliseconds(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

class SessionHarness : public CastSessionTest {
 public:
  void TestBody() override {}
  // Stops the session and lets go of the peers.
  void finish() { TearDown(); }

  // From startSelected() to `streaming`, one picture given once the capture runs.
  bool goLive() {
    startSelected();
    if (!queue.runUntil([&] { return model->phase() == "Envoi de la première image…"; }, 10s)) return false;
    captureService->deliverFrames();
    return queue.runUntil([&] { return model->streaming(); }, 10s);
  }
};

}  // namespace pelorin::testing
