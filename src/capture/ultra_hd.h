#pragma once
// Whether 4K (3840 × 2160, "uhd2160") may be offered to a TV, and at which
// frame rate; and the switch that forces the 4K offer on.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/app_info.h"
#include "capture/receiver_limits.h"

namespace pelorin::UltraHD {

// Receivers known to take 4K even when their limits do not say so.
const std::set<std::string>& knownModels();

// 60, 30 or nothing (no 4K for this TV). `receiver` is nothing when the TV
// was never negotiated with, `model` empty when unknown; `encoderFrameRate`
// is what this computer's encoder sustains at 4K (60, 30, or 0 when
// unknown). Pure; any thread.
std::optional<std::int64_t> frameRate(const std::optional<ReceiverLimits>& receiver, const std::string& model,
                                      std::int64_t encoderFrameRate);

// The forcing rule: ORVANTA_FORCE_4K exactly "1", otherwise the info key
// "QVRForceUltraHD" when it is a Boolean, otherwise false.
bool forced(const std::optional<std::string>& environmentValue, const base::AppInfo& info);

// The rule applied to this process's environment and built-in info table,
// once, on first use.
bool forcedByEnvironment();

}  // namespace pelorin::UltraHD
