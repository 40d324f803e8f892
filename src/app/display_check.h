#pragma once
// Whether the X11 display the application needs can be reached, asked before
// Qt would abort on it.
#include <optional>
#include <string>

namespace pelorin::app {

// Nothing when the program can open its windows; otherwise the sentence that
// tells the user why not. `platform` is $QT_QPA_PLATFORM, `display` $DISPLAY
// (either may be empty). Another Qt platform than xcb is taken as it is.
std::optional<std::string> displayProblem(const std::string& platform, const std::string& display);

}  // namespace pelorin::app
