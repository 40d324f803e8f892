#pragma once
// The environment switches of a native session, read once at its creation.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/environment.h"

namespace pelo {

struct SenderSwitches {
  std::int32_t reference_lead_ms = 0;     // ORVANTA_REFERENCE_LEAD_MS, 0...150
  bool earlier_latency_profile = false;   // ORVANTA_LATENCY "1.1"
  bool skip_on_ramp = true;               // ORVANTA_SKIP_ON_RAMP "0" turns off
  bool sound_restart = false;             // ORVANTA_SOUND_RESTART "1" turns on
  bool sound_catch_up = true;             // ORVANTA_SOUND_CATCH_UP "0" turns off
  bool anchor_first = false;              // ORVANTA_ANCHOR "first" turns on
  bool adaptive_playout = false;          // ORVANTA_ADAPTIVE_PLAYOUT "1"
  bool admission = true;                  // ORVANTA_ADMISSION "0" turns off

  bool operator==(const SenderSwitches&) const = default;
};

// A variable's value, or nothing when unset.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

SenderSwitches ReadSenderSwitches(const EnvironmentReader& read = pelorin::base::environment);

// A decimal integer that uses up the whole text and lies in [low, high].
std::optional<std::int64_t> WholeDecimalInRange(const std::optional<std::string>& text,
                                                std::int64_t low, std::int64_t high);

}  // namespace pelo
