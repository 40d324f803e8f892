#pragma once
// An X client of a test: top-level windows announced in _NET_CLIENT_LIST as
// a window manager would, each with an owning process, optionally a class
// (WM_CLASS) and a title (_NET_WM_NAME).
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::testing {

class XClients {
 public:
  explicit XClients(const std::string& display);
  ~XClients();
  XClients(const XClients&) = delete;
  XClients& operator=(const XClients&) = delete;

  bool ok() const;
  // `instanceAndClass`: the two names, each ending with a zero byte; none:
  // the window has no WM_CLASS. Returns once the server has it all.
  xcb_window_t window(int width, int height, std::uint32_t pid, const std::optional<std::string>& instanceAndClass,
                      const std::optional<std::string>& title = std::nullopt);

 private:
  xcb_atom_t atom(const char* name);

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  std::vector<xcb_window_t> listed_;
};

}  // namespace pelorin::testing
