#pragma once
// xcb_connect reads the X authority through libXau, which keeps the file's
// name in a static buffer: two threads connecting at once race on it (the
// capture's content readers do). Our connections are made one at a time.
#include <xcb/xcb.h>

#include <mutex>

namespace pelorin::platform {

inline xcb_connection_t* connectToX(const char* displayName, int* screenNumber = nullptr) {
  static std::mutex connecting;
  const std::lock_guard guard(connecting);
  return xcb_connect(displayName, screenNumber);
}

}  // namespace pelorin::platform
