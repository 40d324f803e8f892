/*
 * Presents the RandR monitors of one X screen as displays and changes them over the same
 * connection. Queries read the server afresh into an XState and derive the answer from it; what
 * stays in Impl is what the server cannot tell, such as the records of virtual displays and the
 * modes from before mirroring. Changes are planned as a list of Targets with the main display at
 * (0, 0), which apply() shifts to screen coordinates and sends in a fixed order. X events and
 * posted refreshes compare a new list with the last notified one and send the difference. Impl has
 * no lock, so its users must stay on one thread.
 */
#include "platform/display/x11/x11_display_server.h"

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "platform/x11/xcb_connect.h"
#include "platform/x11/xcb_reply.h"

namespace pelorin::platform {

namespace {

// Waits for the server's verdict on a checked request, so each use costs a round trip. The error
// belongs to the caller and must be freed; none means success.
bool ok(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  std::free(error);
  return error == nullptr;
}

constexpr double kMillimetresPerPixel = 25.4 / 96.0;  // the screen's nominal density

// Tests single bits because the field can also carry reflection bits, which are ignored here.
double degrees(std::uint16_t rotation) {
  if (rotation & XCB_RANDR_ROTATION_ROTATE_90) return 90;
  if (rotation & XCB_RANDR_ROTATION_ROTATE_180) return 180;
  if (rotation & XCB_RANDR_ROTATION_ROTATE_270) return 270;
  return 0;
}

// Mode ids carry the pixels-per-point scale above the X mode (or the index of
// a recorded size for monitor-backed displays).
std::uint64_t modeId(std::uint32_t base, std::int64_t scale) {
  // Base 5 at scale 2 gives 0x200000005. Casting the id to 32 bits gives the base back, which is
  // how complete() finds the X mode or the recorded index.
  return (static_cast<std::uint64_t>(scale) << 32) | base;
}

// refresh is in hertz and stays 0 when the server gives no totals to divide by.
struct XMode {
  xcb_randr_mode_t id = 0;
  std::uint32_t width = 0, height = 0;
  double refresh = 0;
  std::string name;
};

// crtc is the one driving the output now, 0 when it is dark; crtcs lists those that could drive
// it.
struct XOutput {
  xcb_randr_output_t id = 0;
  std::string name;
  xcb_randr_crtc_t crtc = 0;
  std::uint32_t mmWidth = 0, mmHeight = 0;
  std::vector<xcb_randr_crtc_t> crtcs;
  std::vector<xcb_randr_mode_t> modes;
};

// A mode of 0 means the CRTC is switched off.
struct XCrtc {
  xcb_randr_crtc_t id = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  xcb_randr_mode_t mode = 0;
  std::uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
  std::vector<xcb_randr_output_t> outputs;
};

// The name atom doubles as the DisplayId. outputs is empty for a monitor that was defined as a
// bare area.
struct XMonitor {
  xcb_atom_t name = 0;
  std::string nameText;
  bool primary = false, automatic = false;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t mmWidth = 0, mmHeight = 0;
  std::vector<xcb_randr_output_t> outputs;
};

// One reading of the server. The pointers its lookups return go into this object and last no
// longer than it does.
struct XState {
  xcb_timestamp_t configTimestamp = 0;
  std::uint32_t screenWidth = 0, screenHeight = 0;
  std::uint16_t minWidth = 1, minHeight = 1, maxWidth = 32767, maxHeight = 32767;
  std::vector<XMonitor> monitors;
  std::map<xcb_randr_output_t, XOutput> outputs;
  std::map<xcb_randr_crtc_t, XCrtc> crtcs;
  std::map<xcb_randr_mode_t, XMode> modes;

  const XMonitor* monitor(xcb_atom_t name) const {
    for (const auto& m : monitors) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }
  // Only the first output of a monitor counts, for its modes as well as for its CRTC.
  const XOutput* outputOf(const XMonitor& m) const {
    if (m.outputs.empty()) return nullptr;
    auto it = outputs.find(m.outputs.front());
    return it == outputs.end() ? nullptr : &it->second;
  }
  // Null both for a monitor without output and for an output that no CRTC drives.
  const XCrtc* crtcOf(const XMonitor& m) const {
    const XOutput* o = outputOf(m);
    if (!o || o->crtc == 0) return nullptr;
    auto it = crtcs.find(o->crtc);
    return it == crtcs.end() ? nullptr : &it->second;
  }
  // Used by ensureMode() to find a mode made earlier, possibly by another run, since made modes
  // outlive the connection that uses them here.
  const XMode* modeNamed(const std::string& name) const {
    for (const auto& [id, mode] : modes) {
      if (mode.name == name) return &mode;
    }
    return nullptr;
  }
};

// What this process knows of a virtual display it made.
struct VirtualRecord {
  DisplayId id = 0;
  std::string uuid;
  VirtualDisplayDescriptor descriptor;
  VirtualDisplaySettings settings;
  xcb_randr_output_t output = 0;  // 0: a monitor without output
  // Modes this process attached to the output. Only these are detached on removal, so the output
  // keeps those it had before.
  std::vector<xcb_randr_mode_t> addedModes;
  std::int64_t scale = 1;         // pixels per point of the current mode
  // Must stay below settings.modes.size(), since currentModeOf() indexes with it unchecked;
  // whoever replaces the settings resets it.
  std::size_t currentIndex = 0;   // monitor-backed: current entry of settings.modes
};

// One display's geometry and mode as a transaction plans it, in X coordinates.
struct Target {
  DisplayId id = 0;
  std::int64_t x = 0, y = 0;  // global coordinates until placed
  std::uint32_t width = 0, height = 0;
  // crtc, output and mode stay 0 for a monitor without output, which apply() handles by its area
  // alone.
  xcb_randr_crtc_t crtc = 0;
  xcb_randr_output_t output = 0;
  xcb_randr_mode_t mode = 0;
  std::uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
  std::int64_t scale = 1;
  // Written back to the record's currentIndex once the transaction has succeeded.
  std::size_t recordedIndex = 0;
  // Set by a mirror call of the running transaction; currentTargets() leaves it 0 even for
  // displays that already share an area.
  DisplayId mirrors = 0;
  // Chooses the path in apply(): the monitor is defined again instead of a CRTC being set.
  bool monitorOnly = false;
  bool changed = false;
};

}  // namespace

// Shared by the server object, its configurations and its virtual displays, so the connection
// closes when the last of them goes. Posted work and the socket watch hold it weakly.
struct X11DisplayServer::Impl : std::enable_shared_from_this<X11DisplayServer::Impl> {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  std::uint8_t eventBase = 0;
  base::MainQueue* queue = nullptr;
  base::MainQueue::WatchId watch = 0;
  // An atom keeps its name for the life of the X server, so entries never need refreshing.
  std::map<xcb_atom_t, std::string> atomNames;
  // Keyed by the monitor's name atom. An entry is what makes a monitor count as virtual and as one
  // made here.
  std::map<DisplayId, VirtualRecord> records;
  // The mode an output had before a mirror set gave it its master's size;
  // leaving the set puts it back.
  std::map<DisplayId, xcb_randr_mode_t> modesBeforeMirror;
  std::vector<DisplayInfo> seen;  // the list as last notified
  // Joins several changes made in one turn of the queue into a single refresh.
  bool refreshPosted = false;

  ~Impl() {
    // The watch must go first: disconnecting closes the file descriptor it listens on.
    if (watch) queue->unwatch(watch);
    if (c) xcb_disconnect(c);
  }

  std::string atomName(xcb_atom_t atom) {
    auto it = atomNames.find(atom);
    if (it != atomNames.end()) return it->second;
    // Costs a round trip the first time an atom is seen. A failed lookup is not cached, so it is
    // tried again next time.
    auto reply = own(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
    if (!reply) return {};
    std::string name(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
    atomNames[atom] = name;
    return name;
  }

  xcb_atom_t intern(const std::string& name) {
    // The 0 asks the server to create the atom when it does not exist yet; a result of 0 means the
    // request failed.
    auto reply = own(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    if (!reply) return 0;
    atomNames[reply->atom] = name;
    return reply->atom;
  }

  // Gives a whole state or nothing: one failed reply discards it all, so callers never plan from a
  // partial layout.
  std::optional<XState> readState() {
    if (xcb_connection_has_error(c)) return std::nullopt;
    XState state;
    // All four asked before any answer is awaited: one round trip, not four.
    auto resourcesCookie = xcb_randr_get_screen_resources_current(c, root);
    // The 1 asks for active monitors only, so outputs without a picture do not show up as
    // displays.
    auto monitorsCookie = xcb_randr_get_monitors(c, root, 1);
    auto rangeCookie = xcb_randr_get_screen_size_range(c, root);
    auto geometryCookie = xcb_get_geometry(c, root);
    auto resources = own(xcb_randr_get_screen_resources_current_reply(c, resourcesCookie, nullptr));
    auto monitors = own(xcb_randr_get_monitors_reply(c, monitorsCookie, nullptr));
    auto range = own(xcb_randr_get_screen_size_range_reply(c, rangeCookie, nullptr));
    auto geometry = own(xcb_get_geometry_reply(c, geometryCookie, nullptr));
    if (!resources || !monitors || !range || !geometry) return std::nullopt;
    state.configTimestamp = resources->config_timestamp;
    state.screenWidth = geometry->width;
    state.screenHeight = geometry->height;
    state.minWidth = range->min_width;
    state.minHeight = range->min_height;
    state.maxWidth = range->max_width;
    state.maxHeight = range->max_height;

    const xcb_randr_mode_info_t* modeInfos = xcb_randr_get_screen_resources_current_modes(resources.get());
    const char* names = reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(resources.get()));
    std::size_t namesLength = xcb_randr_get_screen_resources_current_names_length(resources.get());
    // The names lie end to end in one block without separators, so each start is the sum of the
    // lengths before it.
    std::size_t offset = 0;
    for (int i = 0; i < resources->num_modes; ++i) {
      const auto& info = modeInfos[i];
      XMode mode;
      mode.id = info.id;
      mode.width = info.width;
      mode.height = info.height;
      if (info.htotal && info.vtotal) {
        // Pixel clock over pixels per frame: 148500000 / (2200 x 1125) = 60 Hz.
        mode.refresh = static_cast<double>(info.dot_clock) / (static_cast<double>(info.htotal) * info.vtotal);
      }
      // A name running past the block is left empty; the offset still advances so later names are
      // not misread.
      if (offset + info.name_len <= namesLength) mode.name.assign(names + offset, info.name_len);
      offset += info.name_len;
      state.modes[mode.id] = mode;
    }

    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    // Requests for all outputs and CRTCs go out before the first reply is read, which saves a
    // round trip per item. Cookies keep the order of the ids they were sent for.
    std::vector<xcb_randr_get_output_info_cookie_t> outputCookies;
    for (int i = 0; i < resources->num_outputs; ++i) {
      outputCookies.push_back(xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp));
    }
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    std::vector<xcb_randr_get_crtc_info_cookie_t> crtcCookies;
    for (int i = 0; i < resources->num_crtcs; ++i) {
      crtcCookies.push_back(xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp));
    }
    for (int i = 0; i < resources->num_outputs; ++i) {
      auto info = own(xcb_randr_get_output_info_reply(c, outputCookies[i], nullptr));
      // An output can vanish between the two requests; the read then fails as a whole and a later
      // one starts afresh.
      if (!info) return std::nullopt;
      XOutput output;
      output.id = outputs[i];
      output.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                         xcb_randr_get_output_info_name_length(info.get()));
      output.crtc = info->crtc;
      output.mmWidth = info->mm_width;
      output.mmHeight = info->mm_height;
      auto* possible = xcb_randr_get_output_info_crtcs(info.get());
      output.crtcs.assign(possible, possible + info->num_crtcs);
      auto* modes = xcb_randr_get_output_info_modes(info.get());
      output.modes.assign(modes, modes + info->num_modes);
      state.outputs[output.id] = output;
    }
    for (int i = 0; i < resources->num_crtcs; ++i) {
      auto info = own(xcb_randr_get_crtc_info_reply(c, crtcCookies[i], nullptr));
      if (!info) return std::nullopt;
      XCrtc crtc;
      crtc.id = crtcs[i];
      crtc.x = info->x;
      crtc.y = info->y;
      crtc.width = info->width;
      crtc.height = info->height;
      crtc.mode = info->mode;
      crtc.rotation = info->rotation;
      auto* attached = xcb_randr_get_crtc_info_outputs(info.get());
      crtc.outputs.assign(attached, attached + info->num_outputs);
      state.crtcs[crtc.id] = crtc;
    }

    // Monitor entries vary in length with their number of outputs, so they are walked with the
    // iterator and not indexed.
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
      XMonitor monitor;
      monitor.name = it.data->name;
      monitor.nameText = atomName(it.data->name);
      monitor.primary = it.data->primary;
      monitor.automatic = it.data->automatic;
      monitor.x = it.data->x;
      monitor.y = it.data->y;
      monitor.width = it.data->width;
      monitor.height = it.data->height;
      monitor.mmWidth = it.data->width_in_millimeters;
      monitor.mmHeight = it.data->height_in_millimeters;
      auto* attached = xcb_randr_monitor_info_outputs(it.data);
      monitor.outputs.assign(attached, attached + xcb_randr_monitor_info_outputs_length(it.data));
      state.monitors.push_back(monitor);
    }
    return state;
  }

  // The main display: the primary monitor; without one, the one at the
  // screen's origin (an output's before a defined monitor), else the first.
  static const XMonitor* mainMonitor(const XState& state) {
    for (const auto& m : state.monitors) {
      if (m.primary) return &m;
    }
    const XMonitor* atOrigin = nullptr;
    for (const auto& m : state.monitors) {
      if (m.x != 0 || m.y != 0) continue;
      // Returns at once, whereas a monitor without output is only remembered: one with an output
      // later in the list still wins.
      if (!m.outputs.empty()) return &m;
      if (!atOrigin) atOrigin = &m;
    }
    if (atOrigin) return atOrigin;
    return state.monitors.empty() ? nullptr : &state.monitors.front();
  }

  // Three cases: a monitor with an output lists the output's server modes, a virtual one without
  // output lists its recorded settings, and a monitor defined by someone else lists nothing.
  std::vector<DisplayMode> modesOf(const XState& state, const XMonitor& monitor) const {
    std::vector<DisplayMode> list;
    auto record = records.find(monitor.name);
    const XOutput* output = state.outputOf(monitor);
    if (output) {
      bool hiDPI = record != records.end() && record->second.settings.hiDPI;
      for (xcb_randr_mode_t id : output->modes) {
        auto mode = state.modes.find(id);
        // An output may name a mode that the mode table of this reading does not have; it is left
        // out.
        if (mode == state.modes.end()) continue;
        std::int64_t w = mode->second.width, h = mode->second.height;
        // The X mode's size is taken as points. A 1280x800 X mode is offered with 2560x1600 pixels
        // as well as with 1280x800, and both ids lead to the same X mode.
        if (hiDPI) list.push_back({modeId(id, 2), w, h, 2 * w, 2 * h, mode->second.refresh});
        list.push_back({modeId(id, 1), w, h, w, h, mode->second.refresh});
      }
    } else if (record != records.end()) {
      const auto& settings = record->second.settings;
      for (std::size_t i = 0; i < settings.modes.size(); ++i) {
        std::int64_t w = settings.modes[i].width, h = settings.modes[i].height;
        // Counted from 1, so the low half of an id is never 0 here; complete() takes the one off
        // again.
        auto index = static_cast<std::uint32_t>(i + 1);
        if (settings.hiDPI) list.push_back({modeId(index, 2), w, h, 2 * w, 2 * h, settings.modes[i].refreshRate});
        list.push_back({modeId(index, 1), w, h, w, h, settings.modes[i].refreshRate});
      }
    }
    return list;
  }

  std::optional<DisplayMode> currentModeOf(const XState& state, const XMonitor& monitor) const {
    auto record = records.find(monitor.name);
    std::int64_t scale = record != records.end() ? record->second.scale : 1;
    if (state.outputOf(monitor)) {
      const XCrtc* crtc = state.crtcOf(monitor);
      // An output that is listed but dark has no current mode, which differs from a monitor of
      // unknown mode.
      if (!crtc || crtc->mode == 0) return std::nullopt;
      auto mode = state.modes.find(crtc->mode);
      if (mode == state.modes.end()) return std::nullopt;
      std::int64_t w = mode->second.width, h = mode->second.height;
      // The server knows nothing of the scale, so it comes from the record; displays not made here
      // have 1.
      return DisplayMode{modeId(crtc->mode, scale), w, h, scale * w, scale * h, mode->second.refresh};
    }
    if (record == records.end()) {
      // A monitor defined by someone else: its area is its only mode.
      return DisplayMode{0, monitor.width, monitor.height, monitor.width, monitor.height, 0};
    }
    const auto& wanted = record->second.settings.modes[record->second.currentIndex];
    std::int64_t w = wanted.width, h = wanted.height;
    return DisplayMode{modeId(static_cast<std::uint32_t>(record->second.currentIndex + 1), scale), w, h,
                       scale * w, scale * h, wanted.refreshRate};
  }

  std::vector<DisplayInfo> displaysOf(const XState& state) {
    std::vector<DisplayInfo> list;
    const XMonitor* main = mainMonitor(state);
    // The main display becomes (0, 0) for callers. With the main at x 1920 in X, a display at x 0
    // is reported at -1920.
    std::int32_t ox = main ? main->x : 0, oy = main ? main->y : 0;
    for (const auto& monitor : state.monitors) {
      DisplayInfo info;
      info.id = monitor.name;
      info.bounds = {static_cast<double>(monitor.x - ox), static_cast<double>(monitor.y - oy),
                     static_cast<double>(monitor.width), static_cast<double>(monitor.height)};
      // Compares addresses, so the loop variable must stay a reference into the same state.
      info.main = &monitor == main;
      info.mode = currentModeOf(state, monitor);
      if (const XCrtc* crtc = state.crtcOf(monitor)) info.rotation = degrees(crtc->rotation);
      auto record = records.find(monitor.name);
      // A display made here reports its descriptor, not the connector name and size the server
      // gives.
      if (record != records.end()) {
        const auto& d = record->second.descriptor;
        info.uuid = record->second.uuid;
        info.vendor = d.vendor;
        info.model = d.product;
        info.serial = d.serial;
        info.name = d.name;
        info.widthMillimetres = d.widthMillimetres;
        info.heightMillimetres = d.heightMillimetres;
        info.isVirtual = true;
      } else {
        const XOutput* output = state.outputOf(monitor);
        // Seeded with the name and not the atom, because atom numbers can differ from one X server
        // start to the next. The prefix keeps an output and a bare monitor of the same name apart.
        info.uuid = displayUuidFromSeed((output ? "x11-output:" : "x11-monitor:") + monitor.nameText);
        info.name = monitor.nameText;
        info.widthMillimetres = monitor.mmWidth;
        info.heightMillimetres = monitor.mmHeight;
      }
      list.push_back(std::move(info));
    }
    // Output-backed displays sharing one area form a mirror set; the others
    // mirror the main one, else a display not made here, else the first listed.
    for (std::size_t i = 0; i < list.size(); ++i) {
      // list and state.monitors run in step, one entry each, so the same index serves both.
      if (!state.outputOf(state.monitors[i])) continue;
      for (std::size_t j = 0; j < list.size(); ++j) {
        if (i == j || !state.outputOf(state.monitors[j]) || list[i].bounds != list[j].bounds) continue;
        list[i].inMirrorSet = true;
        // With equal areas, j leads when it is main. If neither is main, a display not made here
        // leads a virtual one, and between two of a kind the earlier in the list leads.
        bool jLeads = list[j].main ||
                      (!list[i].main && (list[j].isVirtual != list[i].isVirtual ? list[i].isVirtual : j < i));
        if (jLeads && list[i].mirrorsId == 0) list[i].mirrorsId = list[j].id;
      }
    }
    return list;
  }

  void postRefresh() {
    // A refresh already waiting will read the state after this change too, so a second one would
    // find nothing new.
    if (refreshPosted) return;
    refreshPosted = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    queue->post([weak] {
      if (auto self = weak.lock()) {
        // Cleared before the refresh runs, so that a change made by a listener can post the next
        // one.
        self->refreshPosted = false;
        self->refresh();
      }
    });
  }

  // Drops the queued events first, because the state read next already holds what they announce.
  void refresh() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
    auto state = readState();
    // Leaves seen untouched on a failed read, so the next good one still reports the change.
    if (!state) return;
    auto now = displaysOf(*state);
    auto notices = reconfigurationNotices(seen, now);
    // Replaced before the notices go out: a listener that causes another refresh then compares
    // with the new list and does not send the same changes twice.
    seen = std::move(now);
    deliverDisplayReconfiguration(notices);
  }

  void onReadable() {
    bool randr = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      // The high bit only marks events sent by another client; the type is in the other seven.
      std::uint8_t type = event->response_type & 0x7f;
      if (type == eventBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == eventBase + XCB_RANDR_NOTIFY) {
        randr = true;
      }
      std::free(event);
    }
    // The socket of a broken connection stays readable, so without this the watch would fire
    // without end. Clearing watch keeps the destructor from removing it again.
    if (xcb_connection_has_error(c)) {
      queue->unwatch(watch);
      watch = 0;
      return;
    }
    // One refresh for the whole batch, however many events a single change produced.
    if (randr) refresh();
  }

  // --- Changing the server. ---

  bool setMonitor(xcb_atom_t name, bool primary, std::int32_t x, std::int32_t y, std::uint32_t width,
                  std::uint32_t height, double mmWidth, double mmHeight) {
    // Built by hand: the library's own encoder of this request is unreliable.
    struct {
      // xcb fills in the opcodes and the length while sending, so they stay 0 here.
      std::uint8_t major, minor;
      std::uint16_t length;
      xcb_window_t window;
      xcb_randr_monitor_info_t info;
    } request{};
    // Eight bytes of header and window plus 24 of monitor info. Padding added by the compiler
    // would shift the fields on the wire.
    static_assert(sizeof(request) == 32);
    request.window = root;
    request.info.name = name;
    request.info.primary = primary;
    request.info.automatic = 0;
    // No output ids follow the fixed part, so the monitor is a bare area of the screen.
    request.info.nOutput = 0;
    // The protocol has 16 bits for places and sizes. apply() checks the range before it gets here.
    request.info.x = static_cast<std::int16_t>(x);
    request.info.y = static_cast<std::int16_t>(y);
    request.info.width = static_cast<std::uint16_t>(width);
    request.info.height = static_cast<std::uint16_t>(height);
    request.info.width_in_millimeters = static_cast<std::uint32_t>(std::lround(mmWidth));
    request.info.height_in_millimeters = static_cast<std::uint32_t>(std::lround(mmHeight));
    // xcb_send_request needs the two entries before the one it is given for its own use, so the
    // data starts at the third. The fourth is the empty padding entry.
    struct iovec parts[4];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    parts[3].iov_base = nullptr;
    parts[3].iov_len = 0;
    // Two parts, an extension request, and the final 1 for a request without reply, whose errors
    // come through the cookie.
    xcb_protocol_request_t protocol{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
    return ok(c, cookie);
  }

  bool setScreenSize(std::uint32_t width, std::uint32_t height) {
    // The physical size is derived from the pixels at 96 per inch: 1920 wide gives 508 mm.
    return ok(c, xcb_randr_set_screen_size_checked(
                     c, root, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                     static_cast<std::uint32_t>(std::lround(width * kMillimetresPerPixel)),
                     static_cast<std::uint32_t>(std::lround(height * kMillimetresPerPixel))));
  }

  bool setCrtc(const XState& state, xcb_randr_crtc_t crtc, std::int32_t x, std::int32_t y, xcb_randr_mode_t mode,
               std::uint16_t rotation, std::vector<xcb_randr_output_t> outputs) {
    // A mode of 0 switches the CRTC off, and the server accepts that only with no outputs
    // attached.
    if (mode == 0) outputs.clear();
    auto reply = own(xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, state.configTimestamp, static_cast<std::int16_t>(x),
                                  static_cast<std::int16_t>(y), mode, rotation,
                                  static_cast<std::uint32_t>(outputs.size()), outputs.data()),
        nullptr));
    // Two ways to fail: no reply means a protocol error, while another status means the server
    // refused, for example because its configuration changed after the state was read and the
    // timestamp is out of date.
    return reply && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
  }

  // A mode of that size at 60 Hz, made when the server has none by that name.
  // Made modes stay on the server and are reused by name.
  xcb_randr_mode_t ensureMode(XState& state, std::uint32_t width, std::uint32_t height) {
    // 1280x800 is looked up as "1280x800_60". The name is the only key, so its form must stay the
    // same for modes made earlier to be found.
    std::string name = std::to_string(width) + "x" + std::to_string(height) + "_60";
    if (const XMode* existing = state.modeNamed(name)) return existing->id;
    xcb_randr_mode_info_t info{};
    info.width = static_cast<std::uint16_t>(width);
    info.height = static_cast<std::uint16_t>(height);
    // Blanking is added around the picture: 1280x800 gets totals of 1440 by 830.
    info.hsync_start = static_cast<std::uint16_t>(width + 48);
    info.hsync_end = static_cast<std::uint16_t>(width + 80);
    info.htotal = static_cast<std::uint16_t>(width + 160);
    info.vsync_start = static_cast<std::uint16_t>(height + 3);
    info.vsync_end = static_cast<std::uint16_t>(height + 8);
    info.vtotal = static_cast<std::uint16_t>(height + 30);
    // Chosen so that clock over totals gives 60 Hz: 1440 x 830 x 60 = 71712000.
    info.dot_clock = static_cast<std::uint32_t>(info.htotal) * info.vtotal * 60u;
    info.name_len = static_cast<std::uint16_t>(name.size());
    auto reply = own(xcb_randr_create_mode_reply(
        c, xcb_randr_create_mode(c, root, info, static_cast<std::uint32_t>(name.size()), name.data()), nullptr));
    // 0 is no valid mode id and tells callers that the mode could not be made.
    if (!reply) return 0;
    // Entered in this reading too, so a second request for the same size finds it without asking
    // the server again.
    state.modes[reply->mode] = {reply->mode, width, height, 60.0, name};
    return reply->mode;
  }

  // The right edge of everything on the screen, in X coordinates.
  static std::int64_t rightEdge(const XState& state) {
    // Starts at 0, the screen's own left edge, so an empty screen gives 0.
    std::int64_t right = 0;
    for (const auto& m : state.monitors) right = std::max<std::int64_t>(right, m.x + m.width);
    return right;
  }

  // Applies planned geometry in one grab of the server: grow the screen,
  // set the CRTCs and monitors, shrink the screen to fit, set the main display.
  DisplayError apply(const XState& state, std::vector<Target>& targets, DisplayId mainId, bool setMain = false) {
    // The targets are rewritten: the top left corner of all of them becomes the screen's origin,
    // since a screen has no negative coordinates. Displays at x -1920 and 0 go to 0 and 1920.
    std::int64_t minX = 0, minY = 0;
    bool first = true;
    for (const auto& t : targets) {
      if (first || t.x < minX) minX = t.x;
      if (first || t.y < minY) minY = t.y;
      first = false;
    }
    // The screen may not become smaller than the server's minimum, even with no display at all.
    std::int64_t width = state.minWidth, height = state.minHeight;
    for (auto& t : targets) {
      t.x -= minX;
      t.y -= minY;
      width = std::max<std::int64_t>(width, t.x + t.width);
      height = std::max<std::int64_t>(height, t.y + t.height);
    }
    // Range checks come before the grab, so a layout that does not fit is refused with nothing
    // changed.
    if (width > state.maxWidth || height > state.maxHeight) return kDisplayRangeCheck;
    for (const auto& t : targets) {
      // CRTC and monitor positions travel as signed 16-bit numbers.
      if (t.x > 32767 || t.y > 32767) return kDisplayRangeCheck;
    }
    // Keeps other clients from seeing or changing a half-made layout. From here to the ungrab
    // there must be no early return, which is why errors are collected in result.
    xcb_grab_server(c);
    DisplayError result = kDisplaySuccess;
    // A CRTC must lie inside the screen at all times, so the screen first covers both the old and
    // the new layout. Going from 1920x1080 to 1280x1600 passes through 1920x1600.
    std::uint32_t growW = std::max<std::uint32_t>(state.screenWidth, static_cast<std::uint32_t>(width));
    std::uint32_t growH = std::max<std::uint32_t>(state.screenHeight, static_cast<std::uint32_t>(height));
    if ((growW != state.screenWidth || growH != state.screenHeight) && !setScreenSize(growW, growH)) {
      result = kDisplayCannotComplete;
    }
    for (const auto& t : targets) {
      // After a failure the remaining targets are skipped, but control still reaches the ungrab.
      if (result != kDisplaySuccess) break;
      if (t.monitorOnly) {
        auto record = records.find(t.id);
        xcb_randr_delete_monitor(c, root, t.id);  // absent the first time: its error is dropped
        // A bare monitor carries its main flag in the definition itself; the primary output below
        // applies to the others.
        if (!setMonitor(t.id, t.id == mainId, static_cast<std::int32_t>(t.x), static_cast<std::int32_t>(t.y),
                        t.width, t.height,
                        record != records.end() ? record->second.descriptor.widthMillimetres : 0,
                        record != records.end() ? record->second.descriptor.heightMillimetres : 0)) {
          result = kDisplayCannotComplete;
        }
        continue;
      }
      auto crtc = state.crtcs.find(t.crtc);
      // Setting a CRTC can blank the screen, so one that already has the wanted place, mode and
      // rotation is left alone.
      bool same = crtc != state.crtcs.end() && crtc->second.x == t.x && crtc->second.y == t.y &&
                  crtc->second.mode == t.mode && crtc->second.rotation == t.rotation;
      if (!same && !setCrtc(state, t.crtc, static_cast<std::int32_t>(t.x), static_cast<std::int32_t>(t.y), t.mode,
                            t.rotation, {t.output})) {
        result = kDisplayCannotComplete;
      }
    }
    // Shrinking comes last, when no CRTC reaches into the part given back.
    if (result == kDisplaySuccess && (width != growW || height != growH)) {
      if (!setScreenSize(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height))) {
        result = kDisplayCannotComplete;
      }
    }
    const XMonitor* currentMain = mainMonitor(state);
    // The state dates from before the change. setMain forces the request when that state already
    // names the wanted display merely by its place at the origin, with no primary set.
    if (result == kDisplaySuccess && (setMain || !currentMain || currentMain->name != mainId)) {
      for (const auto& t : targets) {
        // Only an output can be made primary, so a main display without one is skipped.
        if (t.id == mainId && t.output != 0 &&
            !ok(c, xcb_randr_set_output_primary_checked(c, root, t.output))) {
          result = kDisplayCannotComplete;
        }
      }
    }
    xcb_ungrab_server(c);
    // The ungrab sits in xcb's buffer until it is flushed, and the other clients stay blocked for
    // that long.
    xcb_flush(c);
    // Posted on failure too, since some steps may have taken effect. Being posted, it runs after
    // the caller has updated its records.
    postRefresh();
    return result;
  }

  // The plan of every display as it stands now, in global coordinates.
  std::vector<Target> currentTargets(const XState& state) {
    std::vector<Target> targets;
    const XMonitor* main = mainMonitor(state);
    // The same origin as displaysOf() uses, so the plan and the places callers ask for share one
    // coordinate system.
    std::int32_t ox = main ? main->x : 0, oy = main ? main->y : 0;
    for (const auto& m : state.monitors) {
      Target t;
      t.id = m.name;
      t.x = m.x - ox;
      t.y = m.y - oy;
      t.width = m.width;
      t.height = m.height;
      auto record = records.find(m.name);
      if (record != records.end()) {
        // Carried along so that complete() can write back every target's values and leave
        // unchanged displays as they were.
        t.scale = record->second.scale;
        t.recordedIndex = record->second.currentIndex;
      }
      if (const XOutput* output = state.outputOf(m)) {
        const XCrtc* crtc = state.crtcOf(m);
        if (!crtc) continue;  // an output without a picture is no display
        t.output = output->id;
        t.crtc = crtc->id;
        t.mode = crtc->mode;
        t.rotation = crtc->rotation;
      } else if (record != records.end()) {
        // Has a record but no output, so only its area can be planned.
        t.monitorOnly = true;
      } else {
        continue;  // someone else's monitor: not ours to move
      }
      targets.push_back(t);
    }
    return targets;
  }
};

namespace {

// Each call is checked against a fresh reading and recorded. complete() reads the server once more
// and builds the plan from that, so changes made in between are taken into account.
class X11Configuration final : public DisplayConfiguration {
 public:
  explicit X11Configuration(std::shared_ptr<X11DisplayServer::Impl> impl) : impl_(std::move(impl)) {}

  DisplayError configureMode(DisplayId display, const DisplayMode& mode) override {
    if (done_) return kDisplayFailure;
    auto modes = modesOf(display);
    // The whole mode must match one on offer, which also makes sure that its id can be taken apart
    // later.
    if (!modes || std::find(modes->begin(), modes->end(), mode) == modes->end()) return kDisplayIllegalArgument;
    calls_.push_back({Call::Kind::mode, display, 0, 0, mode, 0});
    return kDisplaySuccess;
  }

  DisplayError configureOrigin(DisplayId display, std::int32_t x, std::int32_t y) override {
    if (done_) return kDisplayFailure;
    // Serves only to test that the monitor exists. One defined by someone else passes here with an
    // empty list and is refused in complete(), where it has no target.
    if (!modesOf(display)) return kDisplayIllegalArgument;
    calls_.push_back({Call::Kind::origin, display, x, y, {}, 0});
    return kDisplaySuccess;
  }

  DisplayError configureMirror(DisplayId display, DisplayId master) override {
    if (done_) return kDisplayFailure;
    // Master 0 ends a mirroring; otherwise it must exist and be another display.
    if (!modesOf(display) || master == display || (master != 0 && !modesOf(master))) return kDisplayIllegalArgument;
    calls_.push_back({Call::Kind::mirror, display, 0, 0, {}, master});
    return kDisplaySuccess;
  }

  // The recorded calls stay but can no longer be applied, because complete() refuses once done_ is
  // set.
  void cancel() override { done_ = true; }

  DisplayError complete(ConfigureOption) override {
    if (done_) return kDisplayFailure;
    // Set before anything can fail: a transaction gets one attempt.
    done_ = true;
    auto& impl = *impl_;
    auto state = impl.readState();
    if (!state) return kDisplayCannotComplete;
    std::vector<Target> targets = impl.currentTargets(*state);
    auto find = [&](DisplayId id) -> Target* {
      for (auto& t : targets) {
        if (t.id == id) return &t;
      }
      return nullptr;
    };
    const XMonitor* main = X11DisplayServer::Impl::mainMonitor(*state);
    // Starts as the present main display, so the role stays unless a call asks for (0, 0).
    DisplayId mainId = main ? main->name : 0;
    // Displays whose mode before mirroring is no longer to be put back.
    std::set<DisplayId> placed, unmirrored;
    // Up to the mirror pass this only edits the plan, so a return from this loop leaves the server
    // unchanged.
    for (const auto& call : calls_) {
      Target* t = find(call.display);
      // The display left since it was checked, or its monitor belongs to someone else.
      if (!t) return kDisplayCannotComplete;
      switch (call.kind) {
        case Call::Kind::mode:
          t->width = static_cast<std::uint32_t>(call.mode.width);
          t->height = static_cast<std::uint32_t>(call.mode.height);
          // 2560 pixels over 1280 points gives 2. The test keeps a zero width from dividing.
          t->scale = call.mode.width ? call.mode.pixelWidth / call.mode.width : 1;
          if (t->monitorOnly) {
            // The low half of the id is the index counted from 1: id 0x200000002 stands for the
            // second recorded size, index 1.
            t->recordedIndex = static_cast<std::uint32_t>(call.mode.id) - 1;
          } else {
            // The cast drops the scale and leaves the X mode, so switching only between scales
            // keeps the same X mode.
            t->mode = static_cast<xcb_randr_mode_t>(call.mode.id);
            unmirrored.insert(t->id);  // a mode asked for is the display's own from now on
          }
          break;
        case Call::Kind::origin:
          t->x = call.x;
          t->y = call.y;
          placed.insert(t->id);
          // Asking for (0, 0) asks for the main role; with several such calls the last one gets
          // it.
          if (call.x == 0 && call.y == 0) mainId = t->id;
          break;
        case Call::Kind::mirror:
          // A monitor without output has no CRTC that could show another display's picture.
          if (t->monitorOnly) return kDisplayNotImplemented;
          t->mirrors = call.master;
          if (call.master == 0) {
            auto before = impl.modesBeforeMirror.find(t->id);
            // The remembered mode may have left the server since; the display then keeps the mode
            // it has.
            auto mode = before == impl.modesBeforeMirror.end() ? state->modes.end() : state->modes.find(before->second);
            if (mode != state->modes.end()) {
              t->mode = mode->first;
              t->width = mode->second.width;
              t->height = mode->second.height;
              unmirrored.insert(t->id);
            }
          }
          // Only when no origin call came before it in this transaction. One that comes later
          // overwrites the place chosen here.
          if (call.master == 0 && !placed.count(t->id)) {
            // Out of the mirror set: beside everything else.
            std::int64_t right = 0;
            for (const auto& other : targets) {
              if (other.id != t->id) right = std::max<std::int64_t>(right, other.x + other.width);
            }
            // With the others ending at 1920 it starts at 1920; its height on the screen stays the
            // same.
            t->x = right;
          }
          break;
      }
    }
    std::map<DisplayId, xcb_randr_mode_t> mirrorModes;
    // Runs after all calls, so a copy takes the master's final place and size whatever the order
    // of the calls.
    for (auto& t : targets) {
      if (t.mirrors == 0) continue;
      Target* master = find(t.mirrors);
      if (!master || master->monitorOnly) return kDisplayNotImplemented;
      t.x = master->x;
      t.y = master->y;
      // The copy shows the master's size: give its output a mode of that size.
      auto output = state->outputs.find(t.output);
      xcb_randr_mode_t modeId = 0;
      for (xcb_randr_mode_t candidate : output->second.modes) {
        auto m = state->modes.find(candidate);
        // The first mode of equal size will do; the refresh rate is not compared.
        if (m != state->modes.end() && m->second.width == master->width && m->second.height == master->height) {
          modeId = candidate;
          break;
        }
      }
      // No fitting mode on this output: one is found or made on the server and attached. This
      // already goes out before apply().
      if (modeId == 0) {
        modeId = impl.ensureMode(*state, master->width, master->height);
        if (modeId == 0 || !ok(impl.c, xcb_randr_add_output_mode_checked(impl.c, t.output, modeId))) {
          return kDisplayCannotComplete;
        }
      }
      // Remembers the copy's own mode for the day it leaves the set. If the mode does not change
      // there is nothing to put back.
      if (t.mode != modeId) mirrorModes[t.id] = t.mode;
      t.mode = modeId;
      t.width = master->width;
      t.height = master->height;
    }
    DisplayError result = impl.apply(*state, targets, mainId);
    if (result == kDisplaySuccess) {
      // Erased before the new entries go in, so a display given a mode and a master in one
      // transaction remembers that mode and not an older one.
      for (DisplayId id : unmirrored) impl.modesBeforeMirror.erase(id);
      // The first mode of a mirror set is the display's own.
      for (const auto& [id, mode] : mirrorModes) impl.modesBeforeMirror.try_emplace(id, mode);
      for (const auto& t : targets) {
        auto record = impl.records.find(t.id);
        if (record == impl.records.end()) continue;
        // The records follow only after success; until then currentMode() goes on describing the
        // old layout.
        record->second.scale = t.scale;
        record->second.currentIndex = t.recordedIndex;
      }
    }
    return result;
  }

 private:
  // The field order matters: the configure calls fill it by position, with zeros for what their
  // kind does not use.
  struct Call {
    enum class Kind { mode, origin, mirror } kind;
    DisplayId display;
    std::int32_t x, y;
    DisplayMode mode;
    DisplayId master;
  };

  // Reads the whole state from the server on each call. nullopt means a failed read or an unknown
  // display, while an empty list is a display without modes on offer.
  std::optional<std::vector<DisplayMode>> modesOf(DisplayId display) {
    auto state = impl_->readState();
    if (!state) return std::nullopt;
    const XMonitor* monitor = state->monitor(display);
    if (!monitor) return std::nullopt;
    return impl_->modesOf(*state, *monitor);
  }

  std::shared_ptr<X11DisplayServer::Impl> impl_;
  std::vector<Call> calls_;
  bool done_ = false;
};

// Exists on the server only after applySettings() succeeded, which sets id_. It then stands either
// on a spare output or, without one, on a bare monitor area; the record's output field tells
// which.
class X11VirtualDisplay final : public VirtualDisplay {
 public:
  X11VirtualDisplay(std::shared_ptr<X11DisplayServer::Impl> impl, VirtualDisplayDescriptor descriptor)
      : impl_(std::move(impl)), descriptor_(std::move(descriptor)) {}

  ~X11VirtualDisplay() override {
    // An id of 0 means it never came online, so there is nothing to take down.
    if (id_ != 0) remove();
  }

  bool applySettings(const VirtualDisplaySettings& settings) override {
    if (settings.modes.empty()) return false;
    for (const auto& m : settings.modes) {
      // Sizes are held to the signed 16-bit range, like places. Checked for all modes before the
      // first request.
      if (m.width == 0 || m.height == 0 || m.width > 32767 || m.height > 32767) return false;
    }
    auto state = impl_->readState();
    if (!state) return false;
    // The first success takes this path; after a failure id_ is still 0, so a later call tries
    // again from the start.
    if (id_ == 0) return goOnline(*state, settings);
    // Already online: offer the new modes and switch to the first.
    auto& record = impl_->records[id_];
    xcb_randr_mode_t first = 0;
    // Modes are attached before the record is touched, so a failure here leaves the old settings
    // in force.
    if (record.output != 0 && !addModes(*state, record, settings, first)) return false;
    record.settings = settings;
    // Goes together with the new settings: an old index could lie beyond the end of a shorter
    // list.
    record.currentIndex = 0;
    record.scale = settings.hiDPI ? 2 : 1;
    std::vector<Target> targets = impl_->currentTargets(*state);
    for (auto& t : targets) {
      if (t.id != id_) continue;
      // Stays 0 for a monitor without output, where apply() does not look at the mode.
      t.mode = first;
      t.recordedIndex = 0;
      t.width = settings.modes[0].width;
      t.height = settings.modes[0].height;
    }
    const XMonitor* main = X11DisplayServer::Impl::mainMonitor(*state);
    // Passes the present main display on, so new settings do not move the role; 0 when there is
    // none.
    return impl_->apply(*state, targets, main ? main->name : 0) == kDisplaySuccess;
  }

  DisplayId displayId() const override { return id_; }

 private:
  // first receives the X mode of the first setting, the one to switch to. Modes attached for
  // earlier settings are not detached here.
  bool addModes(XState& state, VirtualRecord& record, const VirtualDisplaySettings& settings,
                xcb_randr_mode_t& first) {
    const XOutput& output = state.outputs[record.output];
    for (std::size_t i = 0; i < settings.modes.size(); ++i) {
      xcb_randr_mode_t mode = impl_->ensureMode(state, settings.modes[i].width, settings.modes[i].height);
      if (mode == 0) return false;
      if (i == 0) first = mode;
      // The output's list comes from the state as read, so modes attached since then are looked up
      // in addedModes. Without that, two settings of one size would attach the mode twice.
      bool listed = std::find(output.modes.begin(), output.modes.end(), mode) != output.modes.end() ||
                    std::find(record.addedModes.begin(), record.addedModes.end(), mode) != record.addedModes.end();
      if (!listed) {
        if (!ok(impl_->c, xcb_randr_add_output_mode_checked(impl_->c, record.output, mode))) return false;
        record.addedModes.push_back(mode);
      }
    }
    return true;
  }

  // Tries a spare output first and falls back to a bare monitor. id_ is set only at the end of
  // either way, so on failure the object stays offline.
  bool goOnline(XState& state, const VirtualDisplaySettings& settings) {
    VirtualRecord record;
    record.descriptor = descriptor_;
    record.settings = settings;
    record.scale = settings.hiDPI ? 2 : 1;
    record.uuid = displayUuidFromSeed("virtual:" + std::to_string(descriptor_.vendor) + ":" +
                                      std::to_string(descriptor_.product) + ":" +
                                      std::to_string(descriptor_.serial));
    const auto& first = settings.modes.front();
    const XMonitor* main = X11DisplayServer::Impl::mainMonitor(state);
    // The edge is in X coordinates and the targets are relative to the main display: a right edge
    // of 3840 with the main at 1920 gives 1920.
    std::int64_t right = X11DisplayServer::Impl::rightEdge(state) - (main ? main->x : 0);
    std::vector<Target> targets = impl_->currentTargets(state);

    // A spare output with a free CRTC it can use.
    std::set<xcb_randr_crtc_t> busy;
    for (const auto& [id, crtc] : state.crtcs) {
      // A CRTC counts as taken when it has an output or a mode, since using it would change
      // someone's picture.
      if (!crtc.outputs.empty() || crtc.mode != 0) busy.insert(id);
    }
    std::set<xcb_randr_output_t> ours;
    // Outputs held by other virtual displays are passed over even while dark. Monitors without
    // output add a 0 here, which matches no output.
    for (const auto& [id, r] : impl_->records) ours.insert(r.output);
    for (const auto& [id, output] : state.outputs) {
      if (output.crtc != 0 || ours.count(id)) continue;
      auto crtc = std::find_if(output.crtcs.begin(), output.crtcs.end(),
                               [&](xcb_randr_crtc_t candidate) { return !busy.count(candidate); });
      if (crtc == output.crtcs.end()) continue;
      record.output = id;
      // The id is the atom of the output's name, the name under which the server lists the
      // output's monitor, so the record is found again by that monitor's name.
      record.id = impl_->intern(output.name);
      if (record.id == 0) return false;
      xcb_randr_mode_t mode = 0;
      if (!addModes(state, record, settings, mode)) {
        // Some modes may already be attached when a later one fails; they are taken off again.
        forgetModes(record);
        return false;
      }
      Target t;
      t.id = record.id;
      t.x = right;
      t.y = 0;
      t.width = first.width;
      t.height = first.height;
      t.crtc = *crtc;
      t.output = id;
      t.mode = mode;
      targets.push_back(t);
      // Without any other display this one becomes the main display.
      if (impl_->apply(state, targets, main ? main->name : record.id) != kDisplaySuccess) {
        // apply() may have lit the CRTC before a later step failed, so it is switched off before
        // the modes are detached.
        impl_->setCrtc(state, *crtc, 0, 0, 0, XCB_RANDR_ROTATION_ROTATE_0, {});
        forgetModes(record);
        return false;
      }
      id_ = record.id;
      // Stored after apply() and still in time: the refresh that apply() posted runs later from
      // the queue and finds the record, so the display is first announced as virtual.
      impl_->records[id_] = std::move(record);
      return true;
    }

    // No spare output: a monitor over new room on the right of the screen.
    record.id = impl_->intern("PN-VIRTUAL-" + std::to_string(descriptor_.vendor) + "-" +
                              std::to_string(descriptor_.product) + "-" + std::to_string(descriptor_.serial));
    // The name comes from the descriptor's numbers, so a second display with the same ones would
    // share the id and replace the first one's area.
    if (record.id == 0 || state.monitor(record.id)) return false;
    Target t;
    t.id = record.id;
    t.x = right;
    t.y = 0;
    t.width = first.width;
    t.height = first.height;
    t.monitorOnly = true;
    targets.push_back(t);
    impl_->records[record.id] = record;  // apply() reads its millimetre size
    if (impl_->apply(state, targets, main ? main->name : record.id) != kDisplaySuccess) {
      // Takes back a monitor that may have been defined before the failure; if there is none, the
      // error is ignored.
      xcb_randr_delete_monitor(impl_->c, impl_->root, record.id);
      impl_->records.erase(record.id);
      return false;
    }
    id_ = record.id;
    return true;
  }

  // Detaches the modes from the output but does not destroy them, so ensureMode() can reuse them.
  // The requests are unchecked and need the flush to leave.
  void forgetModes(const VirtualRecord& record) {
    for (xcb_randr_mode_t mode : record.addedModes) {
      xcb_randr_delete_output_mode(impl_->c, record.output, mode);
    }
    xcb_flush(impl_->c);
  }

  void remove() {
    auto it = impl_->records.find(id_);
    if (it == impl_->records.end()) return;
    // A copy, because the erase ends the entry while the rest still needs its output and modes.
    VirtualRecord record = it->second;
    // Gone before the server changes, so no later reading takes the output for a virtual display.
    impl_->records.erase(it);
    auto state = impl_->readState();
    if (!state) return;
    const XMonitor* main = X11DisplayServer::Impl::mainMonitor(*state);
    // Decided from the state before removal; afterwards the monitor is no longer there to ask.
    bool wasMain = main && main->name == record.id;
    auto* c = impl_->c;
    xcb_grab_server(c);
    if (record.output == 0) {
      xcb_randr_delete_monitor(c, impl_->root, record.id);
    } else {
      auto output = state->outputs.find(record.output);
      if (output != state->outputs.end() && output->second.crtc != 0) {
        // Switched off first, so that no CRTC is showing a mode while it is detached.
        impl_->setCrtc(*state, output->second.crtc, 0, 0, 0, XCB_RANDR_ROTATION_ROTATE_0, {});
      }
      for (xcb_randr_mode_t mode : record.addedModes) xcb_randr_delete_output_mode(c, record.output, mode);
    }
    xcb_ungrab_server(c);
    // The rest moves up to the screen's origin as the room is given back,
    // and the main role passes to the leftmost display when it left.
    auto after = impl_->readState();
    // Read again because the targets must not include the display just taken down. If that fails,
    // the others stay where they are.
    if (after) {
      std::vector<Target> targets = impl_->currentTargets(*after);
      DisplayId mainId = 0;
      if (wasMain) {
        const Target* leftmost = nullptr;
        for (const auto& t : targets) {
          // Only displays with an output can take the role. Of (-1280, 0) and (1920, 0) the first
          // gets it; at equal x the higher one does.
          if (t.output != 0 && (!leftmost || t.x < leftmost->x || (t.x == leftmost->x && t.y < leftmost->y))) {
            leftmost = &t;
          }
        }
        if (leftmost) mainId = leftmost->id;
      } else if (const XMonitor* stays = X11DisplayServer::Impl::mainMonitor(*after)) {
        mainId = stays->name;
      }
      // wasMain forces the primary request: the new state may already name the successor by its
      // place, though no output is primary.
      impl_->apply(*after, targets, mainId, wasMain);
    }
    xcb_flush(c);
    // Covers the case that the second read failed; otherwise it joins the refresh apply() has
    // posted.
    impl_->postRefresh();
  }

  std::shared_ptr<X11DisplayServer::Impl> impl_;
  VirtualDisplayDescriptor descriptor_;
  DisplayId id_ = 0;
};

}  // namespace

std::shared_ptr<X11DisplayServer> X11DisplayServer::connect(base::MainQueue& queue, const char* displayName) {
  auto impl = std::make_shared<Impl>();
  impl->queue = &queue;
  int screenNumber = 0;
  impl->c = connectToX(displayName, &screenNumber);
  // Returning here or below drops Impl, whose destructor closes the connection if there is one.
  if (!impl->c || xcb_connection_has_error(impl->c)) return nullptr;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(impl->c, &xcb_randr_id);
  if (!randr || !randr->present) return nullptr;
  // Asks for 1.6 but accepts 1.5, the version that brought the monitor requests this code is built
  // on.
  auto version = own(xcb_randr_query_version_reply(impl->c, xcb_randr_query_version(impl->c, 1, 6), nullptr));
  if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
    return nullptr;
  }
  impl->eventBase = randr->first_event;
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(impl->c));
  // Walks to the screen named by the display string; each screen has a root window of its own.
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return nullptr;
  impl->root = screens.data->root;
  // Selected before the first reading, so a change that comes between the two still raises an
  // event.
  xcb_randr_select_input(impl->c, impl->root,
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  xcb_flush(impl->c);
  auto state = impl->readState();
  if (!state) return nullptr;
  // The starting point for later comparisons: displays present now are not announced as new.
  impl->seen = impl->displaysOf(*state);
  // Held weakly because Impl owns the watch; a strong pointer would keep it alive through its own
  // callback.
  std::weak_ptr<Impl> weak = impl;
  impl->watch = queue.watch(xcb_get_file_descriptor(impl->c), base::MainQueue::kReadable, [weak](unsigned) {
    if (auto self = weak.lock()) self->onReadable();
  });
  return std::shared_ptr<X11DisplayServer>(new X11DisplayServer(std::move(impl)));
}

X11DisplayServer::X11DisplayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11DisplayServer::~X11DisplayServer() = default;

// A working connection is enough: without a spare output, a bare monitor takes its place.
bool X11DisplayServer::virtualDisplaysAvailable() const { return !xcb_connection_has_error(impl_->c); }

std::optional<std::vector<DisplayId>> X11DisplayServer::onlineDisplays() {
  auto state = impl_->readState();
  if (!state) return std::nullopt;
  std::vector<DisplayId> ids;
  // Includes monitors defined by other programs, which can be read but are left out of the plans
  // for changes.
  for (const auto& m : state->monitors) ids.push_back(m.name);
  return ids;
}

std::optional<std::vector<DisplayId>> X11DisplayServer::activeDisplays() { return onlineDisplays(); }

std::optional<DisplayInfo> X11DisplayServer::display(DisplayId id) {
  auto state = impl_->readState();
  if (!state) return std::nullopt;
  // Builds the whole list even for one display, since its place and mirror state depend on the
  // others.
  for (auto& info : impl_->displaysOf(*state)) {
    if (info.id == id) return info;
  }
  return std::nullopt;
}

std::optional<std::vector<DisplayInfo>> X11DisplayServer::onlineDisplayInfos() {
  auto state = impl_->readState();
  if (!state) return std::nullopt;
  // One reading for all displays, so their places and mirror states fit together.
  return impl_->displaysOf(*state);
}

std::optional<std::vector<DisplayMode>> X11DisplayServer::allModes(std::uint32_t displayID) const {
  auto state = impl_->readState();
  if (!state) return std::nullopt;
  const XMonitor* monitor = state->monitor(displayID);
  if (!monitor) return std::nullopt;
  return impl_->modesOf(*state, *monitor);
}

std::optional<DisplayMode> X11DisplayServer::currentMode(std::uint32_t displayID) const {
  auto state = impl_->readState();
  if (!state) return std::nullopt;
  const XMonitor* monitor = state->monitor(displayID);
  if (!monitor) return std::nullopt;
  // nullopt also when the output shows no picture, not only for an unknown display.
  return impl_->currentModeOf(*state, *monitor);
}

std::unique_ptr<DisplayConfiguration> X11DisplayServer::beginConfiguration(DisplayError& error) {
  // Checks the connection only; the layout is read when calls are made on the configuration.
  if (xcb_connection_has_error(impl_->c)) {
    error = kDisplayCannotComplete;
    return nullptr;
  }
  error = kDisplaySuccess;
  return std::make_unique<X11Configuration>(impl_);
}

std::unique_ptr<VirtualDisplay> X11DisplayServer::createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) {
  if (!virtualDisplaysAvailable()) return nullptr;
  // Nothing happens on the server yet, and displayId() is 0 until applySettings() has succeeded.
  return std::make_unique<X11VirtualDisplay>(impl_, descriptor);
}

// Works at once and sends the notices before it returns, unlike the posted refresh after a change.
void X11DisplayServer::refresh() { impl_->refresh(); }

}  // namespace pelorin::platform
