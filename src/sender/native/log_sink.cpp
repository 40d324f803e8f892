/*
 * Prints the streaming layer's messages on standard error and drops quick repeats. One
 * mutex-guarded state, shared by all threads, holds the last printed line, its time and the clock;
 * the printing itself happens after the lock is released.
 */
#include "sender/native/log_sink.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "sender/native/streaming/logging.h"

namespace pelo {

namespace {

constexpr std::int64_t kRepeatWindowNs = 1'000'000'000;

std::int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct SinkState {
  std::mutex mutex;
  std::string last_line;
  std::int64_t last_print_ns = 0;
  LogClock clock = &SteadyNanoseconds;
};

SinkState& State() {
  static SinkState* state = new SinkState;  // lives until exit, for late loggers
  return *state;
}

}  // namespace

void SetLogClockForTesting(LogClock clock) {
  SinkState& state = State();
  std::lock_guard lock(state.mutex);
  state.clock = clock ? clock : &SteadyNanoseconds;
  // With the line empty, the first non-empty message prints even when the injected clock starts
  // near zero.
  state.last_line.clear();
  state.last_print_ns = 0;
}

}  // namespace pelo

namespace pelo::streaming {

bool IsLoggingOn(LogLevel level, std::string_view) { return level >= LogLevel::kWarning; }

void LogWithLevel(LogLevel, const char*, int, std::stringstream message) {
  const std::string text = message.str();
  pelo::SinkState& state = pelo::State();
  {
    std::lock_guard lock(state.mutex);
    const std::int64_t now = state.clock();
    // A dropped repeat leaves the stored time alone, so the window runs from the last print: a
    // line logged every 0.4 s prints at 0, 1.2 and 2.4 s.
    if (text == state.last_line && now - state.last_print_ns < pelo::kRepeatWindowNs) return;
    state.last_line = text;
    state.last_print_ns = now;
  }
  std::fprintf(stderr, "[Pelorin] %s\n", text.c_str());
}

void Break() { std::abort(); }

}  // namespace pelo::streaming
