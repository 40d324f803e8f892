#include "support/event_wait.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace pelorin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// CTest runs each test in a process of its own: the test's time starts with
// the program.
const Clock::time_point programStart = Clock::now();

// Without CTest (a test program run by hand), as long as the longest
// CTest time-out of the suite.
constexpr std::chrono::seconds kUnfencedTimeout{600};

std::chrono::seconds testTimeout() {
  const char* given = std::getenv("PELORIN_TEST_TIMEOUT");
  const long seconds = given ? std::strtol(given, nullptr, 10) : 0;
  return seconds > 0 ? std::chrono::seconds(seconds) : kUnfencedTimeout;
}

}  // namespace

std::string eventAwaitedAt(const std::source_location& where) {
  return "the event awaited at " + std::filesystem::path(where.file_name()).filename().string() + ":" +
         std::to_string(where.line());
}

Clock::time_point testDeadline() {
  const auto timeout = testTimeout();
  // A tenth of the time, at least 10 s, to fail, tear down and report.
  const auto reserve = std::max<std::chrono::seconds>(timeout / 10, std::chrono::seconds(10));
  return programStart + std::max<std::chrono::seconds>(timeout - reserve, timeout / 2);
}

::testing::AssertionResult waitForEvent(std::string_view event, const std::function<bool()>& happened,
                                        const std::function<void()>& step) {
  const auto start = Clock::now();
  const auto deadline = testDeadline();
  while (!happened()) {
    if (Clock::now() >= deadline) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      return ::testing::AssertionFailure()
             << std::string(event) << " did not come within " << waited.count() / 1000 << "."
             << waited.count() % 1000 / 100 << " s (the test's time is up)";
    }
    if (step) {
      step();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace pelorin::testing
