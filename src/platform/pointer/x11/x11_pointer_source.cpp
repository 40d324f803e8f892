#include "platform/pointer/x11/x11_pointer_source.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/xcb_connect.h"
#include "platform/x11/xcb_reply.h"

namespace pelorin::platform {

struct X11PointerSource::Impl {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  bool monitors = false;  // RandR 1.5
  std::uint8_t randrEventBase = 0;

  std::mutex mutex;
  bool originKnown = false;
  std::int32_t originX = 0, originY = 0;

  // The image is read on a connection of its own. The server refuses
  // (BadAccess) the image of a cursor whose client has gone, such as one
  // xsetroot set, to clients connected before it was set, and shows it to
  // newer ones: such a refusal is answered by reading again on a new
  // connection, unless a new connection was refused too and nothing was
  // read since.
  std::optional<std::string> displayName;
  std::mutex imageMutex;
  xcb_connection_t* imageConnection = nullptr;
  bool freshRefused = false;

  ~Impl() {
    if (connection) xcb_disconnect(connection);
    if (imageConnection) xcb_disconnect(imageConnection);
  }

  // A connection with XFixes ready; null when there is none.
  xcb_connection_t* connectForImages() const {
    xcb_connection_t* c = connectToX(displayName ? displayName->c_str() : nullptr);
    const xcb_query_extension_reply_t* fixes =
        c && !xcb_connection_has_error(c) ? xcb_get_extension_data(c, &xcb_xfixes_id) : nullptr;
    const bool ready =
        fixes && fixes->present &&
        own(xcb_xfixes_query_version_reply(
            c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr)) != nullptr;
    if (!ready && c) {
      xcb_disconnect(c);
      return nullptr;
    }
    return c;
  }

  // Drains the events of our connection (only RandR's are selected); any of
  // them may have moved the main display.
  void takeEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      originKnown = false;
      std::free(event);
    }
  }

  void readOrigin() {
    originX = originY = 0;
    originKnown = true;
    if (!monitors) return;
    auto answer = own(xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, root, 1), nullptr));
    if (!answer) {
      originKnown = false;
      return;
    }
    // The primary monitor leads; without one the display at the screen's
    // origin is the main one, whose origin is (0, 0).
    for (auto it = xcb_randr_get_monitors_monitors_iterator(answer.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
      if (it.data->primary) {
        originX = it.data->x;
        originY = it.data->y;
        return;
      }
    }
  }
};

std::shared_ptr<X11PointerSource> X11PointerSource::connect(const char* displayName) {
  auto impl = std::make_unique<Impl>();
  if (displayName) impl->displayName = displayName;
  int screenNumber = 0;
  impl->connection = connectToX(displayName, &screenNumber);
  if (!impl->connection || xcb_connection_has_error(impl->connection)) return nullptr;
  const xcb_setup_t* setup = xcb_get_setup(impl->connection);
  auto screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return nullptr;
  impl->root = screens.data->root;

  const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(impl->connection, &xcb_xfixes_id);
  if (!fixes || !fixes->present) return nullptr;
  // XFixes requires the version handshake before its first request.
  auto version = own(xcb_xfixes_query_version_reply(
      impl->connection, xcb_xfixes_query_version(impl->connection, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
      nullptr));
  if (!version) return nullptr;

  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(impl->connection, &xcb_randr_id);
  if (randr && randr->present) {
    auto randrVersion =
        own(xcb_randr_query_version_reply(impl->connection, xcb_randr_query_version(impl->connection, 1, 5), nullptr));
    if (randrVersion && (randrVersion->major_version > 1 || randrVersion->minor_version >= 5)) {
      impl->monitors = true;
      xcb_randr_select_input(impl->connection, impl->root,
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
      xcb_flush(impl->connection);
    }
  }
  return std::shared_ptr<X11PointerSource>(new X11PointerSource(std::move(impl)));
}

X11PointerSource::X11PointerSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11PointerSource::~X11PointerSource() = default;

std::optional<DisplayPoint> X11PointerSource::location() {
  xcb_connection_t* c = impl_->connection;
  if (xcb_connection_has_error(c)) return std::nullopt;
  auto answer = own(xcb_query_pointer_reply(c, xcb_query_pointer(c, impl_->root), nullptr));
  if (!answer) return std::nullopt;
  // Events come before the reply on the wire, so every change of the
  // displays made before the pointer was read has arrived by now.
  std::lock_guard lock(impl_->mutex);
  impl_->takeEvents();
  if (!impl_->originKnown) impl_->readOrigin();
  return DisplayPoint{static_cast<double>(answer->root_x - impl_->originX),
                      static_cast<double>(answer->root_y - impl_->originY)};
}

bool X11PointerSource::warp(DisplayPoint location) {
  xcb_connection_t* c = impl_->connection;
  if (xcb_connection_has_error(c)) return false;
  // A round trip first, as for a location: every change of the displays made
  // before now has arrived, so the origin is current.
  if (!own(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr))) return false;
  std::int32_t x = 0, y = 0;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->takeEvents();
    if (!impl_->originKnown) impl_->readOrigin();
    x = static_cast<std::int32_t>(std::lround(location.x)) + impl_->originX;
    y = static_cast<std::int32_t>(std::lround(location.y)) + impl_->originY;
  }
  // The protocol carries 16-bit root coordinates.
  if (x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX) return false;
  xcb_warp_pointer(c, XCB_NONE, impl_->root, 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  return xcb_flush(c) > 0;
}

std::optional<PointerImage> X11PointerSource::image() {
  std::lock_guard lock(impl_->imageMutex);
  if (!impl_->imageConnection) impl_->imageConnection = impl_->connectForImages();
  xcb_connection_t* c = impl_->imageConnection;
  if (!c || xcb_connection_has_error(c)) return std::nullopt;
  xcb_generic_error_t* error = nullptr;
  auto answer = own(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), &error));
  const bool refused = error && error->error_code == XCB_ACCESS;
  std::free(error);
  if (!answer && refused && !impl_->freshRefused) {
    if (xcb_connection_t* fresh = impl_->connectForImages()) {
      xcb_disconnect(c);
      impl_->imageConnection = c = fresh;
      answer = own(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
      impl_->freshRefused = !answer;
    }
  }
  if (!answer) return std::nullopt;
  impl_->freshRefused = false;
  std::int64_t count = static_cast<std::int64_t>(answer->width) * answer->height;
  // Checked before copying: the size is another program's to choose.
  if (count <= 0 || count >= kMaxPointerPixels) return std::nullopt;
  int length = xcb_xfixes_get_cursor_image_cursor_image_length(answer.get());
  if (length < count) return std::nullopt;
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(answer.get());
  return PointerImage::make(answer->width, answer->height, DisplayPoint{double(answer->xhot), double(answer->yhot)},
                            std::vector<std::uint32_t>(pixels, pixels + count), answer->cursor_serial);
}

}  // namespace pelorin::platform
