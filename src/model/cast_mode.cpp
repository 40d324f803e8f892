/*
 * Names each sharing mode through one switch and reads a text back by running that switch over
 * allCases, so both directions agree.
 */
#include "model/cast_mode.h"

namespace pelorin::cast_mode {

std::string_view rawValue(CastMode mode) {
  switch (mode) {
    case CastMode::screen:
      return "Écran";
    case CastMode::window:
      return "Fenêtre";
    case CastMode::extended:
      return "Second écran";
  }
  return "Écran";
}

std::optional<CastMode> fromRawValue(std::string_view text) {
  for (CastMode mode : allCases) {
    if (rawValue(mode) == text) return mode;
  }
  return std::nullopt;
}

}  // namespace pelorin::cast_mode
