/*
 * Tries out a connection to the X display and closes it again, so an unreachable one yields a
 * sentence for the user.
 */
#include "app/display_check.h"

#include <xcb/xcb.h>

#include "base/localized.h"
#include "platform/x11/xcb_connect.h"

namespace pelorin::app {

std::optional<std::string> displayProblem(const std::string& platform, const std::string& display) {
  if (!platform.empty() && platform.rfind("xcb", 0) != 0) return std::nullopt;
  if (display.empty()) {
    return L("Orvanta a besoin d’un écran X11 : aucun écran n’est indiqué (la variable DISPLAY est vide).");
  }
  xcb_connection_t* connection = platform::connectToX(display.c_str());
  const bool failed = xcb_connection_has_error(connection) != 0;
  // xcb hands back a connection object even on failure, so it is released either way, once its
  // error has been read.
  xcb_disconnect(connection);
  if (failed) return L("Orvanta ne peut pas joindre l’écran X11 « ", display, " ».");
  return std::nullopt;
}

}  // namespace pelorin::app
