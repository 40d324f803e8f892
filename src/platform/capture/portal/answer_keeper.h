#pragma once
// Keeps a portal request open after this process ends, until the user
// answers the system's dialog that it shows.
//
// A GNOME portal backend (43) dies when a request whose dialog is up ends
// any other way than by the user's answer: its Request closed, its session
// closed then the request, or the asking connection gone. So a program that
// quits with the dialog open hands its bus connection to a small process of
// its own, forked here, that only reads the bus until the answer (a signal on
// the request's path) arrives, the bus ends or `limit` passes, then exits;
// the connection ends with it, after the answer.
#include <chrono>
#include <string>

namespace pelorin::platform {

// `busFd`: the connection's socket, every message before the answer already
// read off it by the caller. True when the keeper runs; the caller then
// closes its side without sending anything more on it.
bool keepRequestUntilAnswered(int busFd, const std::string& requestPath, std::chrono::milliseconds limit);

}  // namespace pelorin::platform
