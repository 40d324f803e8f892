#pragma once
// The user's image priority, the playout-delay ladder and the environment
// override of the offered delay.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

enum class CastPriority { reactive, sharp, cinema };

constexpr std::array<CastPriority, 3> allCastPriorities{CastPriority::reactive, CastPriority::sharp,
                                                        CastPriority::cinema};

std::string_view rawValue(CastPriority priority);
// Exact, case-sensitive match of the raw value.
std::optional<CastPriority> castPriority(std::string_view raw);
// The French subtitle shown under the choice.
std::string subtitle(CastPriority priority);

namespace LowLatency {

// Playout delays in ms, longest first.
inline constexpr std::array<std::int64_t, 4> delaySteps{200, 160, 130, 100};

// The ladder entry `offset` steps away (-1 longer, +1 shorter), clamped; a
// delay not on the ladder counts as its first entry.
std::int64_t step(std::int64_t delay, std::int64_t offset);
// The shortest entry covering `needed` ms; 200 when none does or for NaN.
std::int64_t step(double needed);

}  // namespace LowLatency

namespace LatencySwitches {

// ORVANTA_OFFER_DELAY_MS when it is a decimal integer within 50…400.
std::optional<std::int64_t> offerDelay(const std::map<std::string, std::string>& environment);
// The same, read from this process's environment.
std::optional<std::int64_t> offerDelay();

}  // namespace LatencySwitches

}  // namespace pelorin
