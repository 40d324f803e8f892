/*
 * Opens one X connection and creates mapped top-level windows on it, with the properties by which
 * other programs identify a window. Each new id joins a list kept in the object, and the whole
 * list is written to the root window after each creation. xcb only queues requests, so a round
 * trip ends the creation and the returned id can be used from other connections at once.
 */
#include "support/x_clients.h"

#include <cstdlib>
#include <cstring>

namespace pelorin::testing {

XClients::XClients(const std::string& display) {
  c_ = xcb_connect(display.c_str(), nullptr);
  screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
}

XClients::~XClients() { xcb_disconnect(c_); }

bool XClients::ok() const { return xcb_connection_has_error(c_) == 0; }

xcb_window_t XClients::window(int width, int height, std::uint32_t pid,
                              const std::optional<std::string>& instanceAndClass,
                              const std::optional<std::string>& title) {
  const xcb_window_t id = xcb_generate_id(c_);
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, 10, 10, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0,
                    nullptr);
  // The server stores this number as given, so a test can name a process other than itself as the
  // owner.
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  if (instanceAndClass) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(instanceAndClass->size()), instanceAndClass->data());
  }
  if (title) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title->size()), title->data());
  }
  xcb_map_window(c_, id);
  listed_.push_back(id);
  // Replace mode needs the full list: after the second window the property holds two ids, oldest
  // first.
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen_->root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                      static_cast<std::uint32_t>(listed_.size()), listed_.data());
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // all of it reached the server
  return id;
}

xcb_atom_t XClients::atom(const char* name) {
  // The 0 makes the server create a name it does not know yet; a failed request gives no reply.
  auto* reply =
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return atom;
}

}  // namespace pelorin::testing
