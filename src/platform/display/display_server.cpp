/*
 * Holds the process-wide display registry and turns two display lists into change notifications.
 * The installed server and the callbacks are function-local statics behind one mutex. A backend
 * passes its lists from before and after a change to reconfigurationNotices, then hands the result
 * to deliverDisplayReconfiguration, which calls the registered callbacks on the calling thread.
 * Comparing and UUID making touch no shared state.
 */
#include "platform/display/display_server.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace pelorin::platform {

namespace {

std::mutex& registryMutex() {
  // Built on first use, so registration also works from another file's static initialiser.
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<DisplayServer>& installedServer() {
  static std::shared_ptr<DisplayServer> server;
  return server;
}

std::vector<std::shared_ptr<const DisplayReconfigurationCallback>>& callbacks() {
  static std::vector<std::shared_ptr<const DisplayReconfigurationCallback>> list;
  return list;
}

std::uint32_t changeFlags(const DisplayInfo& before, const DisplayInfo& after) {
  std::uint32_t flags = 0;
  if (before.bounds.x != after.bounds.x || before.bounds.y != after.bounds.y) flags |= kDisplayMoved;
  // The modes are optionals, so gaining or losing a readable mode counts as a mode change too.
  if (before.mode != after.mode || before.bounds.width != after.bounds.width ||
      before.bounds.height != after.bounds.height || before.rotation != after.rotation) {
    flags |= kDisplaySetMode;
  }
  if (before.main != after.main) flags |= kDisplaySetMain;
  if (before.inMirrorSet != after.inMirrorSet || before.mirrorsId != after.mirrorsId) {
    // The flag follows the new state: a display that switches from one master to another stays in
    // a set and reports kDisplayMirror.
    flags |= after.inMirrorSet ? kDisplayMirror : kDisplayUnMirror;
  }
  return flags;
}

const DisplayInfo* findById(const std::vector<DisplayInfo>& list, DisplayId id) {
  for (const auto& info : list) {
    if (info.id == id) return &info;
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<DisplayInfo>> DisplayServer::onlineDisplayInfos() {
  auto ids = onlineDisplays();
  if (!ids) return std::nullopt;
  std::vector<DisplayInfo> list;
  for (DisplayId id : *ids) {
    if (auto info = display(id)) list.push_back(std::move(*info));
  }
  return list;
}

std::shared_ptr<DisplayServer> currentDisplayServer() {
  std::lock_guard lock(registryMutex());
  return installedServer();
}

void setCurrentDisplayServer(std::shared_ptr<DisplayServer> server) {
  std::lock_guard lock(registryMutex());
  installedServer() = std::move(server);
}

void registerDisplayReconfigurationCallback(DisplayReconfigurationCallback callback) {
  std::lock_guard lock(registryMutex());
  // Held by shared pointer so that a delivery can copy the list without copying the callables.
  callbacks().push_back(std::make_shared<const DisplayReconfigurationCallback>(std::move(callback)));
}

std::vector<DisplayNotice> reconfigurationNotices(const std::vector<DisplayInfo>& before,
                                                  const std::vector<DisplayInfo>& after) {
  std::vector<DisplayNotice> changes;
  for (const auto& now : after) {
    const DisplayInfo* was = findById(before, now.id);
    // A new display gets no move or mode flags, as there is nothing to compare with; a new main
    // display gets 0x10 | 0x100 | 0x4 = 0x114.
    std::uint32_t flags = was ? changeFlags(*was, now)
                              : kDisplayAdded | kDisplayEnabled | (now.main ? kDisplaySetMain : 0u);
    if (flags != 0) changes.push_back({now.id, flags});
  }
  for (const auto& was : before) {
    if (!findById(after, was.id)) changes.push_back({was.id, kDisplayRemoved | kDisplayDisabled});
  }
  std::vector<DisplayNotice> notices;
  notices.reserve(changes.size() * 2);
  // If display 1 moved and display 2 went away, the result is {1, 0x1}, {2, 0x1}, {1, 0x2}, {2,
  // 0x220}.
  for (const auto& change : changes) notices.push_back({change.display, kDisplayBeginConfiguration});
  notices.insert(notices.end(), changes.begin(), changes.end());
  return notices;
}

void deliverDisplayReconfiguration(const std::vector<DisplayNotice>& notices) {
  if (notices.empty()) return;
  std::vector<std::shared_ptr<const DisplayReconfigurationCallback>> targets;
  {
    std::lock_guard lock(registryMutex());
    // A snapshot: a callback registered during this delivery is first called for the next one.
    targets = callbacks();
  }
  // Callbacks run without the registry lock: they may take their own locks.
  for (const auto& notice : notices) {
    for (const auto& callback : targets) (*callback)(notice.display, notice.flags);
  }
}

std::string displayUuidFromSeed(std::string_view seed) {
  // Two FNV-1a passes with different offsets give 128 stable bits.
  auto fnv = [&](std::uint64_t hash) {
    for (unsigned char c : seed) {
      hash ^= c;
      hash *= 0x100000001b3ull;
    }
    return hash;
  };
  std::uint64_t high = fnv(0xcbf29ce484222325ull);
  // Mixing in the first hash makes the second pass start from a seed-dependent value.
  std::uint64_t low = fnv(0x84222325cbf29ce4ull ^ high);
  unsigned char bytes[16];
  for (int i = 0; i < 8; ++i) {
    // Most significant byte first, whatever the machine's byte order, so the text is the same
    // everywhere.
    bytes[i] = static_cast<unsigned char>(high >> (56 - 8 * i));
    bytes[8 + i] = static_cast<unsigned char>(low >> (56 - 8 * i));
  }
  // Only the high nibble is replaced: 0xAB becomes 0x5B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x50);  // name-based
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant
  // 32 hex digits, 4 hyphens and the terminating null.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace pelorin::platform
