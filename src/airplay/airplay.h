#pragma once
// The AirPlay engine's picture of the displays and its pure decisions: which
// display is the TV, which are the computer's own, how the TV is linked, the
// configuration to ask for while casting and at the end, the zones the
// pointer must avoid, and what to tell the user while the link is not there.
//
// The system's own mirroring carries the picture; the TV shows up as one
// more display. Everything here is a pure function of its arguments and may
// be called from any thread. Geometry is in desktop points, the main
// display's top-left corner at (0, 0), y growing downwards.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "displays/geometry.h"

namespace pelorin {

// One online display as the engine sees it.
struct AirPlayDisplay {
  std::uint32_t id = 0;
  std::uint32_t vendor = 0;
  std::uint32_t model = 0;
  std::uint32_t serial = 0;
  bool builtin = false;
  bool active = false;
  bool main = false;
  Rect bounds;
  std::uint32_t mirrorsID = 0;  // 0: mirrors nothing
  std::optional<std::string> name;
  Size pixelSize;  // of the current mode; 0 × 0 without one

  bool operator==(const AirPlayDisplay&) const = default;
};

// How the TV is linked.
enum class AirPlayLink {
  waiting,          // no TV display, or the known one is gone
  mirroringCanvas,  // the TV mirrors the canvas: the wanted state
  mirroringOther,   // the TV or the canvas belongs to another mirror set
  extended,         // the TV is a desktop of its own
};

namespace AirPlay {

// Vendor numbers of AirPlay displays ('aapl') and of our own virtual displays.
inline constexpr std::uint32_t airPlayVendor = 0x6161706C;
inline constexpr std::uint32_t ownVendor = 0x504E;

// Display model numbers that mark an AirPlay display ('airp').
inline const std::set<std::uint32_t> displayModels = {0x61697270};

// The canvas display's name, localised once on first use.
const std::string& canvasName();
inline constexpr Size canvasSize{1920, 1080};

// How many screens an AirPlay session can share.
inline constexpr std::array<int, 2> screenCounts = {1, 2};

using DisplayList = std::vector<AirPlayDisplay>;
using DisplaySet = std::set<std::uint32_t>;

// The TV's display number, or nothing while it cannot be told apart.
// `ours`: our own virtual displays; `presentBefore`: displays online before
// the session (such a display is the TV only by its name).
std::optional<std::uint32_t> tv(const DisplayList& displays, const DisplaySet& ours, const DisplaySet& presentBefore,
                                const std::optional<std::string>& expectedName);

// The computer's own displays, one per mirror set, in list order.
DisplayList macScreens(const DisplayList& displays);
// The computer's main display among those not in `ours`.
std::optional<std::uint32_t> macMain(const DisplayList& displays, const DisplaySet& ours);

AirPlayLink link(std::optional<std::uint32_t> tv, const DisplayList& displays, std::uint32_t canvas);

// The mirror copies to release for these masters: copies of a master, copies
// of a display that is gone, and the canvas when it copies anything; never
// the TV. List order, repeats kept.
std::vector<std::uint32_t> copies(const std::vector<std::uint32_t>& masters, const DisplayList& displays,
                                  std::uint32_t canvas, std::optional<std::uint32_t> tv);

struct Mirror {
  std::uint32_t slave = 0;
  std::uint32_t master = 0;
  bool operator==(const Mirror&) const = default;
};

// One display configuration to apply as a whole.
struct Plan {
  std::vector<std::uint32_t> unmirror;  // ascending, no repeats
  std::optional<Mirror> mirror;
  std::map<std::uint32_t, Point> origins;  // new top-left corners, whole points

  bool empty() const { return unmirror.empty() && !mirror && origins.empty(); }
  bool operator==(const Plan&) const = default;
};

struct WorkScreen {
  std::uint32_t id = 0;
  Rect frame;  // in the wanted layout of the work screens; only relative places count
  bool operator==(const WorkScreen&) const = default;
};

// While casting: the TV mirrors the canvas, the computer's displays stand
// where `macBefore` recorded them (relative to the main display), the work
// screens right of them, then the canvas, then an extended TV. Nothing goes
// left of the computer's displays: an X screen starts at its left edge, so a
// display placed there would shift every output, and the user's windows
// would stay behind under the canvas.
// `wantMirror`: this plan may ask the TV to mirror the canvas.
Plan plan(const DisplayList& current, const std::map<std::uint32_t, Rect>& macBefore, std::uint32_t macMain,
          const std::vector<WorkScreen>& work, std::uint32_t canvas, std::optional<std::uint32_t> tv,
          AirPlayLink link, bool wantMirror);

// At the end: the TV goes back to mirroring the main display.
Plan stopPlan(const DisplayList& current, std::uint32_t macMain, std::uint32_t canvas,
              std::optional<std::uint32_t> tv);

// Zones the pointer must not enter: the canvas, then an extended TV, while
// each is a desktop of its own apart from the main display.
std::vector<Rect> forbidden(const DisplayList& displays, std::uint32_t canvas, std::optional<std::uint32_t> tv,
                            AirPlayLink link);

// The allowed point nearest to `point`, one point inside an allowed
// rectangle; nothing when no rectangle can hold the pointer.
std::optional<Point> nearestPoint(Point point, const std::vector<Rect>& allowed);

// The running system's version; only major and minor are read.
struct SystemVersion {
  int majorVersion = 0;
  int minorVersion = 0;
  int patchVersion = 0;
};

struct Instruction {
  std::vector<std::string> steps;  // numbered, in order
  std::vector<std::string> help;   // below them; the first line is a heading
  bool operator==(const Instruction&) const = default;
};

// What the user has to do for the link, localised.
Instruction instruction(AirPlayLink link, const std::string& tvName, SystemVersion macOS, double waitedSeconds);

}  // namespace AirPlay
}  // namespace pelorin
