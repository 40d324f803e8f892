#pragma once
// What the user shares. The raw values are shown to users and stored in the
// per-TV profiles.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

enum class CastMode { screen, window, extended };

namespace cast_mode {

inline constexpr std::array<CastMode, 3> allCases = {CastMode::screen, CastMode::window, CastMode::extended};
// The modes of the menu-bar panel; the main window offers all three.
inline constexpr std::array<CastMode, 2> offered = {CastMode::screen, CastMode::extended};

// "Écran", "Fenêtre", "Second écran".
std::string_view rawValue(CastMode mode);
// Exact match only: accents and case count.
std::optional<CastMode> fromRawValue(std::string_view text);

}  // namespace cast_mode
}  // namespace pelorin
