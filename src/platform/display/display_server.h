#pragma once
// The display service: the list of displays with their identities, bounds and
// modes, configuration transactions (origins, modes, mirroring), virtual
// displays and reconfiguration notifications. Backends: x11/ (RandR) and
// sim/ (in memory).
//
// Geometry is in global desktop coordinates in points: the main display's
// top-left corner is (0, 0), y grows downwards, and a display configured at
// (0, 0) becomes the main display. A mode has a size in points and a size in
// pixels; a HiDPI mode shows two pixels per point.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display/display_modes.h"

namespace pelorin::platform {

using DisplayId = std::uint32_t;  // 0 is never a display

// Error codes of display calls (0 is success).
using DisplayError = std::int32_t;
inline constexpr DisplayError kDisplaySuccess = 0;
inline constexpr DisplayError kDisplayFailure = 1000;
inline constexpr DisplayError kDisplayIllegalArgument = 1001;
inline constexpr DisplayError kDisplayCannotComplete = 1004;
inline constexpr DisplayError kDisplayNotImplemented = 1006;
inline constexpr DisplayError kDisplayRangeCheck = 1007;

// Flags of a reconfiguration notification.
enum DisplayChangeFlags : std::uint32_t {
  kDisplayBeginConfiguration = 0x1,
  kDisplayMoved = 0x2,
  kDisplaySetMain = 0x4,
  kDisplaySetMode = 0x8,
  kDisplayAdded = 0x10,
  kDisplayRemoved = 0x20,
  kDisplayEnabled = 0x100,
  kDisplayDisabled = 0x200,
  kDisplayMirror = 0x400,
  kDisplayUnMirror = 0x800,
};

struct DisplayRect {
  double x = 0, y = 0, width = 0, height = 0;
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool operator==(const DisplayRect&) const = default;
};

struct DisplayPoint {
  double x = 0, y = 0;
  bool operator==(const DisplayPoint&) const = default;
};

struct DisplayInfo {
  DisplayId id = 0;
  // Stable identity text in the usual upper-case UUID form; survives
  // reconfiguration. Empty when the backend cannot name the display.
  std::string uuid;
  std::uint32_t vendor = 0, model = 0, serial = 0;
  std::string name;
  bool builtin = false;
  bool active = true;
  bool main = false;
  DisplayRect bounds;
  DisplayId mirrorsId = 0;   // the display this one mirrors, 0 when none
  bool inMirrorSet = false;  // mirrors another display or is mirrored
  double rotation = 0;       // degrees
  std::optional<DisplayMode> mode;
  double widthMillimetres = 0, heightMillimetres = 0;
  bool isVirtual = false;  // made through createVirtualDisplay
  bool operator==(const DisplayInfo&) const = default;
};

// Identity and physical description of a virtual display.
struct VirtualDisplayDescriptor {
  std::string name;
  std::uint32_t vendor = 0, product = 0, serial = 0;
  std::uint32_t maxPixelsWide = 0, maxPixelsHigh = 0;
  double widthMillimetres = 0, heightMillimetres = 0;
  DisplayPoint redPrimary, greenPrimary, bluePrimary, whitePoint;  // CIE 1931 x, y
};

struct VirtualDisplayModeSize {
  std::uint32_t width = 0, height = 0;  // points
  double refreshRate = 0;
};

struct VirtualDisplaySettings {
  bool hiDPI = false;  // each mode shows two pixels per point
  std::uint32_t rotation = 0;
  std::vector<VirtualDisplayModeSize> modes;  // the first is the starting mode
  // Where a mode switch renegotiates the display's picture stream (Wayland's
  // virtual monitors: the compositor may leave it unapplied), the display
  // starts in this mode instead, the one it is going to be switched to.
  std::size_t streamStartMode = 0;
};

// A virtual display: it exists while this object lives.
class VirtualDisplay {
 public:
  virtual ~VirtualDisplay() = default;
  // Brings the display online with these settings (or changes them).
  virtual bool applySettings(const VirtualDisplaySettings& settings) = 0;
  virtual DisplayId displayId() const = 0;

  // Main thread: brings a new display online without waiting for the system.
  // `online` is called once on the main thread with its id, or 0 when none
  // was made; also when this object goes first (whatever was made is then
  // removed again). Backends whose system answers at once complete at once.
  using Online = std::function<void(DisplayId)>;
  virtual void bringOnline(const VirtualDisplaySettings& settings, Online online) {
    online(applySettings(settings) ? displayId() : 0);
  }
};

enum class ConfigureOption : std::uint32_t { forAppOnly = 0, forSession = 1, permanently = 2 };

// One configuration transaction: nothing changes until complete() succeeds;
// then every change takes effect together.
class DisplayConfiguration {
 public:
  virtual ~DisplayConfiguration() = default;
  virtual DisplayError configureMode(DisplayId display, const DisplayMode& mode) = 0;
  virtual DisplayError configureOrigin(DisplayId display, std::int32_t x, std::int32_t y) = 0;
  // master 0 ends the mirroring of `display`.
  virtual DisplayError configureMirror(DisplayId display, DisplayId master) = 0;
  virtual void cancel() = 0;
  virtual DisplayError complete(ConfigureOption option) = 0;
};

// allModes() lists every mode of a display, with the one-pixel-per-point
// duplicates of HiDPI modes; a mode's id is what configureMode() takes back.
class DisplayServer : public DisplayModes {
 public:
  virtual ~DisplayServer() = default;

  // Whether virtual displays can be made here.
  virtual bool virtualDisplaysAvailable() const = 0;
  // Displays known to the system, and those that show a picture. Nothing
  // when the list cannot be read.
  virtual std::optional<std::vector<DisplayId>> onlineDisplays() = 0;
  virtual std::optional<std::vector<DisplayId>> activeDisplays() = 0;
  virtual std::optional<DisplayInfo> display(DisplayId id) = 0;
  // Every online display in list order, as display() tells it, read at once
  // where the backend can (a display gone between reads is left out).
  // Nothing when the list cannot be read.
  virtual std::optional<std::vector<DisplayInfo>> onlineDisplayInfos();
  // Opens a transaction; null with `error` set when it cannot be opened.
  virtual std::unique_ptr<DisplayConfiguration> beginConfiguration(DisplayError& error) = 0;
  // Whether a completed transaction is still being carried out: where the
  // system applies a configuration in its own time, the displays read as it
  // will leave them until it has (or gave up).
  virtual bool configuring() const { return false; }

  // A new virtual display; it goes online at its first applySettings().
  // Null when it cannot be made.
  virtual std::unique_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) = 0;
};

// The server the process uses (null when none is installed). Installed once
// by the program's wiring; tests install their own.
std::shared_ptr<DisplayServer> currentDisplayServer();
void setCurrentDisplayServer(std::shared_ptr<DisplayServer> server);

// Process-wide reconfiguration notifications, as every backend reports them:
// for one reconfiguration, a begin notification per changed display, then one
// notification per changed display with its change flags. Callbacks stay
// registered for the life of the process and may be called on any thread.
using DisplayReconfigurationCallback = std::function<void(DisplayId display, std::uint32_t flags)>;
void registerDisplayReconfigurationCallback(DisplayReconfigurationCallback callback);

// For backends: the notifications that take the display list `before` to
// `after` (begins first, then the changes), and their delivery.
struct DisplayNotice {
  DisplayId display = 0;
  std::uint32_t flags = 0;
  bool operator==(const DisplayNotice&) const = default;
};
std::vector<DisplayNotice> reconfigurationNotices(const std::vector<DisplayInfo>& before,
                                                  const std::vector<DisplayInfo>& after);
void deliverDisplayReconfiguration(const std::vector<DisplayNotice>& notices);

// A stable UUID text made from a seed (upper case, 8-4-4-4-12 hex digits).
std::string displayUuidFromSeed(std::string_view seed);

}  // namespace pelorin::platform
