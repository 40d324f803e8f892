#pragma once
// Text from outside (TV names, application names, window titles) placed
// where Qt reads more than the characters: action and button texts take
// "&" as a mnemonic and a tab as a shortcut column; a row breaks its line.
#include <string>
#include <string_view>

namespace pelorin::windows {

// A combo box row: control characters (C0, DEL, C1) become spaces.
std::string rowText(std::string_view text);
// An action or a button: as a row, with "&" doubled.
std::string actionText(std::string_view text);

}  // namespace pelorin::windows
