#pragma once
// Where the TV stands relative to the Mac; saved as its raw value.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <json/value.h>

namespace pelorin {

enum class DisplayPosition { left, right, above, below };

namespace display_position {

inline constexpr std::array<DisplayPosition, 4> allCases = {
    DisplayPosition::left, DisplayPosition::right, DisplayPosition::above, DisplayPosition::below};

std::string_view rawValue(DisplayPosition position);
std::optional<DisplayPosition> fromRawValue(std::string_view text);

// French labels for the placement picker ("À droite") and sentences ("à droite du Mac").
std::string name(DisplayPosition position);
std::string relation(DisplayPosition position);
// How to reach the TV from the Mac with a window, for the placement preview.
std::string movementHint(DisplayPosition position);

Json::Value json(DisplayPosition position);
// Nothing for anything but one of the four raw value texts.
std::optional<DisplayPosition> decode(const Json::Value& value);

}  // namespace display_position
}  // namespace pelorin
