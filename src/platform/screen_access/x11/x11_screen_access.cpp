#include "platform/screen_access/x11/x11_screen_access.h"

namespace pelorin::screen_access {

bool X11ScreenAccess::preflight() const { return true; }

// Nothing to ask: the server never refuses a client of its own display.
void X11ScreenAccess::request() {}

}  // namespace pelorin::screen_access
