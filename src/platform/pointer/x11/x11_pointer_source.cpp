#include "platform/pointer/x11/x11_pointer_source.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <mutex>
#include <vector>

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

  ~Impl() {
    if (connection) xcb_disconnect(connection);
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
  int screenNumber = 0;
  impl->connection = xcb_connect(displayName, &screenNumber);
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

std::optional<PointerImage> X11PointerSource::image() {
  xcb_connection_t* c = impl_->connection;
  if (xcb_connection_has_error(c)) return std::nullopt;
  auto answer = own(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!answer) return std::nullopt;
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
