#include "platform/capture/portal/wayland_outputs.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace pelorin::platform {
namespace {

struct Output {
  wl_output* proxy = nullptr;
  WaylandOutput info;
};

void onGeometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*, const char*,
                int32_t) {
  auto& info = static_cast<Output*>(data)->info;
  info.frame.x = x;
  info.frame.y = y;
}
void onMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  auto& info = static_cast<Output*>(data)->info;
  info.frame.width = width;
  info.frame.height = height;
}
void onDone(void*, wl_output*) {}
void onScale(void*, wl_output*, int32_t) {}
void onName(void* data, wl_output*, const char* name) { static_cast<Output*>(data)->info.name = name ? name : ""; }
void onDescription(void* data, wl_output*, const char* text) {
  static_cast<Output*>(data)->info.description = text ? text : "";
}
const wl_output_listener kOutputListener = {onGeometry, onMode, onDone, onScale, onName, onDescription};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  if (std::strcmp(interface, wl_output_interface.name) != 0) return;
  auto& outputs = *static_cast<std::vector<std::unique_ptr<Output>>*>(data);
  auto output = std::make_unique<Output>();
  output->proxy = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
  wl_output_add_listener(output->proxy, &kOutputListener, output.get());
  outputs.push_back(std::move(output));
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

}  // namespace

std::optional<std::vector<WaylandOutput>> readWaylandOutputs(const std::string& display) {
  wl_display* connection = wl_display_connect(display.empty() ? nullptr : display.c_str());
  if (!connection) return std::nullopt;
  std::vector<std::unique_ptr<Output>> outputs;
  wl_registry* registry = wl_display_get_registry(connection);
  wl_registry_add_listener(registry, &kRegistryListener, &outputs);
  // The first round trip announces the outputs, the second their details.
  const bool ok = wl_display_roundtrip(connection) >= 0 && wl_display_roundtrip(connection) >= 0;
  std::vector<WaylandOutput> found;
  for (auto& output : outputs) {
    found.push_back(output->info);
    if (wl_output_get_version(output->proxy) >= 3) {
      wl_output_release(output->proxy);
    } else {
      wl_output_destroy(output->proxy);
    }
  }
  wl_registry_destroy(registry);
  wl_display_disconnect(connection);
  if (!ok) return std::nullopt;
  return found;
}

}  // namespace pelorin::platform
