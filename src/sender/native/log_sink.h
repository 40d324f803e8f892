#pragma once
// Where the streaming layer's log goes: "[Pelorin] <text>" lines on standard
// error, warnings and worse only; a line equal to the last printed one within
// one second is dropped. A fatal message ends the process after printing.
#include <cstdint>

namespace pelo {

// Steady-clock nanoseconds. Tests inject their own reading (null restores
// the steady clock) and start from an empty last line.
using LogClock = std::int64_t (*)();
void SetLogClockForTesting(LogClock clock);

}  // namespace pelo
