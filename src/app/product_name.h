#pragma once
// The name the user knows the program by, in menus, titles and the tray.

namespace pelorin::app {

inline constexpr char kProductName[] = "Orvanta";

}  // namespace pelorin::app
