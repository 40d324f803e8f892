/*
 * Maps each side of the Mac to its stored text and to its French interface wording. rawValue() is
 * the single table for storage: json() writes from it, and decode() goes through fromRawValue(),
 * which searches it in reverse, so a saved value reads back as the same side. The wording passes
 * through L() and plays no part in what is saved.
 */
#include "displays/display_position.h"

#include "base/localized.h"

namespace pelorin::display_position {

std::string_view rawValue(DisplayPosition position) {
  switch (position) {
    case DisplayPosition::left: return "left";
    case DisplayPosition::right: return "right";
    case DisplayPosition::above: return "above";
    case DisplayPosition::below: return "below";
  }
  // Reached only by a value outside the four enumerators; here and in the wording functions it is
  // treated as right.
  return "right";
}

std::optional<DisplayPosition> fromRawValue(std::string_view text) {
  // The match is exact and case-sensitive, so "Left" or an empty text gives nothing.
  for (DisplayPosition position : allCases) {
    if (rawValue(position) == text) return position;
  }
  return std::nullopt;
}

std::string name(DisplayPosition position) {
  switch (position) {
    case DisplayPosition::left: return L("À gauche");
    case DisplayPosition::right: return L("À droite");
    case DisplayPosition::above: return L("Au-dessus");
    case DisplayPosition::below: return L("En dessous");
  }
  return L("À droite");
}

std::string relation(DisplayPosition position) {
  switch (position) {
    case DisplayPosition::left: return L("à gauche du Mac");
    case DisplayPosition::right: return L("à droite du Mac");
    case DisplayPosition::above: return L("au-dessus du Mac");
    case DisplayPosition::below: return L("en dessous du Mac");
  }
  return L("à droite du Mac");
}

std::string movementHint(DisplayPosition position) {
  switch (position) {
    case DisplayPosition::left: return L("Glisse une fenêtre vers la gauche pour la déplacer sur la TV.");
    case DisplayPosition::right: return L("Glisse une fenêtre vers la droite pour la déplacer sur la TV.");
    case DisplayPosition::above: return L("Glisse une fenêtre vers le haut pour la déplacer sur la TV.");
    case DisplayPosition::below: return L("Glisse une fenêtre vers le bas pour la déplacer sur la TV.");
  }
  return L("Glisse une fenêtre vers la droite pour la déplacer sur la TV.");
}

Json::Value json(DisplayPosition position) { return Json::Value(std::string(rawValue(position))); }

std::optional<DisplayPosition> decode(const Json::Value& value) {
  // The type is checked first because asString() would turn a number or boolean into text and
  // throws on an array or object.
  if (!value.isString()) return std::nullopt;
  return fromRawValue(value.asString());
}

}  // namespace pelorin::display_position
