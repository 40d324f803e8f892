/*
 * Takes one snapshot of a compositor's outputs over a connection of its own, and derives stable
 * display numbers from their names or places. The registry listener binds outputs as they are
 * announced, and the output listeners then fill in each record while the reader waits in round
 * trips. All callbacks run inside those round trips on the calling thread, so the records need no
 * lock. The proxies are destroyed before the connection that carries them is closed.
 */
#include "platform/capture/portal/wayland_outputs.h"

#include <wayland-client.h>

#include "xdg-output-client-protocol.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace pelorin::platform {
namespace {

// Held by unique_ptr in the list, because its address is the listeners' user data and must stay
// the same when the vector grows.
struct Output {
  wl_output* proxy = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::string xdgName;
  WaylandOutput info;
};

struct Globals {
  std::vector<std::unique_ptr<Output>> outputs;
  zxdg_output_manager_v1* xdgOutputs = nullptr;
};

void onXdgPosition(void*, zxdg_output_v1*, int32_t, int32_t) {}
void onXdgSize(void*, zxdg_output_v1*, int32_t, int32_t) {}
void onXdgDone(void*, zxdg_output_v1*) {}
void onXdgName(void* data, zxdg_output_v1*, const char* name) { static_cast<Output*>(data)->xdgName = name ? name : ""; }
void onXdgDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener = {onXdgPosition, onXdgSize, onXdgDone, onXdgName, onXdgDescription};

void onGeometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*, const char*,
                int32_t) {
  auto& info = static_cast<Output*>(data)->info;
  info.frame.x = x;
  info.frame.y = y;
}
void onMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  // A compositor may announce several modes; just the current one gives the size.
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
  auto& globals = *static_cast<Globals*>(data);
  // The name event came with version 2 of the manager, and the name is all that is wanted from it.
  if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && version >= 2) {
    globals.xdgOutputs = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
    return;
  }
  if (std::strcmp(interface, wl_output_interface.name) != 0) return;
  auto& outputs = globals.outputs;
  auto output = std::make_unique<Output>();
  // Bound at version 4 at most, the one that brought name and description: the listener has
  // handlers up to those events, and a newer version could send one it has no slot for.
  output->proxy = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
  wl_output_add_listener(output->proxy, &kOutputListener, output.get());
  outputs.push_back(std::move(output));
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

}  // namespace

// "DP-1" gives "wayland-output:DP-1"; an unnamed output at 1920, 0 gives "wayland-output@1920,0",
// so its seed changes when it is moved.
std::string waylandOutputSeed(const std::string& name, int x, int y) {
  return name.empty() ? "wayland-output@" + std::to_string(x) + "," + std::to_string(y) : "wayland-output:" + name;
}

// 32-bit FNV-1a, whose unsigned product wraps by design. A changed constant would give every
// output another number; a hash of 0 becomes 1.
std::uint32_t waylandOutputNumber(const std::string& seed) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : seed) hash = (hash ^ c) * 16777619u;
  return hash == 0 ? 1 : hash;
}

std::optional<std::vector<WaylandOutput>> readWaylandOutputs(const std::string& display) {
  wl_display* connection = wl_display_connect(display.empty() ? nullptr : display.c_str());
  if (!connection) return std::nullopt;
  Globals globals;
  auto& outputs = globals.outputs;
  wl_registry* registry = wl_display_get_registry(connection);
  wl_registry_add_listener(registry, &kRegistryListener, &globals);
  // The first round trip announces the outputs, the second their details.
  bool ok = wl_display_roundtrip(connection) >= 0;
  // Asked for only after the first round trip, because the manager may be announced after some of
  // the outputs.
  if (ok && globals.xdgOutputs) {
    for (auto& output : outputs) {
      output->xdg = zxdg_output_manager_v1_get_xdg_output(globals.xdgOutputs, output->proxy);
      zxdg_output_v1_add_listener(output->xdg, &kXdgOutputListener, output.get());
    }
  }
  ok = ok && wl_display_roundtrip(connection) >= 0;
  std::vector<WaylandOutput> found;
  for (auto& output : outputs) {
    // Outputs bound below version 4 send no name of their own, so the one from xdg-output stands
    // in.
    if (output->info.name.empty()) output->info.name = output->xdgName;
    found.push_back(output->info);
    if (output->xdg) zxdg_output_v1_destroy(output->xdg);
    // The release request exists from version 3; an older output can only be dropped on the
    // client's side.
    if (wl_output_get_version(output->proxy) >= 3) {
      wl_output_release(output->proxy);
    } else {
      wl_output_destroy(output->proxy);
    }
  }
  if (globals.xdgOutputs) zxdg_output_manager_v1_destroy(globals.xdgOutputs);
  wl_registry_destroy(registry);
  wl_display_disconnect(connection);
  // Checked after the cleanup, so that a lost connection frees its proxies too.
  if (!ok) return std::nullopt;
  return found;
}

}  // namespace pelorin::platform
