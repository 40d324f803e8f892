#pragma once
// Places the virtual displays of an extended-screens session beside the
// computer's own displays, as one block on the chosen side, in one
// configuration transaction; keeps them there while the layout settles, and
// puts the computer's displays back once the virtual ones are gone.
//
// Displays are told apart by their identity text (the display's UUID); ids
// serve only for calls to the display server. Geometry is in global points.
// Used on the main thread.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/main_queue.h"
#include "displays/display_position.h"
#include "displays/geometry.h"
#include "displays/tile_arrangement.h"
#include "platform/display/display_server.h"

namespace pelorin {

class DisplayArrangement {
 public:
  struct Display {
    std::uint32_t id = 0;
    Rect frame;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    double rotation = 0;
    bool main = false;
    bool mirrored = false;
    bool operator==(const Display&) const = default;
  };

  struct Snapshot {
    std::map<std::string, Display> displays;  // by identity
    bool operator==(const Snapshot&) const = default;
    // Same identities, and each display equal in frame, pixel size, rotation,
    // main and mirrored (ids not compared).
    bool hasSameConfiguration(const Snapshot& other) const;
  };

  struct ModeSize {
    std::int64_t width = 0, height = 0;
    std::int64_t pixelWidth = 0, pixelHeight = 0;
    bool operator==(const ModeSize&) const = default;
  };

  struct Step {
    std::string identity;
    Point origin;  // whole points
    bool setsMode = false;
    bool operator==(const Step&) const = default;
  };

  class ArrangementError : public std::exception {
   public:
    enum class Kind { configuration, unavailable, topologyChanged, mirrored };
    static ArrangementError configuration(platform::DisplayError code) { return {Kind::configuration, code}; }
    static ArrangementError unavailable() { return {Kind::unavailable, 0}; }
    static ArrangementError topologyChanged() { return {Kind::topologyChanged, 0}; }
    static ArrangementError mirrored() { return {Kind::mirrored, 0}; }

    Kind kind() const { return kind_; }
    // The display server's code, for `configuration`; never shown.
    platform::DisplayError code() const { return code_; }
    // One French sentence for the user.
    std::string errorDescription() const;
    const char* what() const noexcept override;
    bool operator==(const ArrangementError& other) const { return kind_ == other.kind_ && code_ == other.code_; }

   private:
    ArrangementError(Kind kind, platform::DisplayError code);
    Kind kind_;
    platform::DisplayError code_;
    std::string text_;
  };

  using Origins = std::map<std::string, Point>;
  using Modes = std::map<std::uint32_t, platform::DisplayMode>;

  // Records the current layout as `before`; throws ArrangementError.
  DisplayArrangement(std::shared_ptr<platform::DisplayServer> server, base::MainQueue& queue);
  ~DisplayArrangement();
  DisplayArrangement(const DisplayArrangement&) = delete;
  DisplayArrangement& operator=(const DisplayArrangement&) = delete;

  // Places the virtual displays (ids in tile order) once; later calls do
  // nothing. Throws ArrangementError.
  void apply(const std::vector<std::uint32_t>& virtualDisplayIDs, const TileLayout& layout, DisplayPosition position,
             bool makeMain, const Modes& modes, std::optional<Size> pointSize,
             const std::map<std::uint32_t, Rect>& frames, std::int64_t mainTile);
  // Places the group again: new side, main-display choice, modes, group
  // frames (empty: keep) or leading tile (none: keep). Throws ArrangementError.
  void move(DisplayPosition position, bool makeMain, const Modes& modes, std::optional<Size> pointSize,
            const std::map<std::uint32_t, Rect>& frames, std::optional<std::int64_t> mainTile);

  // Puts displays the system moved back where the last placement left them,
  // at most twice per placement. True when a transaction was completed.
  // Throws ArrangementError.
  bool reassertIfMoved();
  // After the virtual displays were destroyed: waits for a quiet layout
  // without them, then moves the computer's displays back where they stood
  // before the session when the system merely shifted them as a block.
  // Calls `done` on the main queue with true when a transaction was
  // completed. Always ends with applied, virtualIdentities and intended cleared.
  void restoreAfterRemoving(std::function<void(bool)> done);
  // The caller's task was cancelled: the restore's waits end at once.
  void cancelRestoreWaits();

  // The primitives.
  static Snapshot snapshot(platform::DisplayServer& server);
  static bool canApply(const Snapshot& before, const Snapshot& current, const std::vector<std::string>& virtualIdentities);
  static Origins origins(const Snapshot& before, const std::vector<std::pair<std::string, Rect>>& virtuals,
                         DisplayPosition position, bool makeMain);
  static std::vector<Step> steps(const Origins& origins, const Snapshot& snapshot,
                                 const std::map<std::string, ModeSize>& modes);
  static bool configure(platform::DisplayServer& server, const Origins& origins, const Snapshot& snapshot,
                        const std::map<std::string, platform::DisplayMode>& modes);
  static Origins accepted(const Origins& origins, const Snapshot& snapshot);
  static bool sameLayout(const Snapshot& a, const Snapshot& b, std::vector<std::string> identities);
  static std::optional<Origins> restoredOrigins(const Snapshot& before, const Snapshot& applied,
                                                const Snapshot& current);

  // Fields, in the order the placement keeps them.
  Snapshot before;
  std::optional<Snapshot> applied;
  std::vector<std::string> virtualIdentities;
  TileLayout layout{1, 1, 1};
  DisplayPosition position = DisplayPosition::right;
  Origins intended;
  std::map<std::string, Rect> groupLayout;
  std::int64_t mainTile = 0;
  std::int64_t reasserts = 0;

 private:
  void setGroupLayout(const std::map<std::uint32_t, Rect>& frames, const Snapshot& snapshot);
  std::vector<std::pair<std::string, Rect>> groupFrames(const Snapshot& snapshot, std::optional<Size> pointSize) const;
  void configure(const Snapshot& current, DisplayPosition position, bool makeMain, const Modes& modes,
                 std::optional<Size> pointSize);

  struct Restore;
  void poll(std::shared_ptr<Restore> restore);
  void finishRestore(const std::shared_ptr<Restore>& restore, bool result);

  std::shared_ptr<platform::DisplayServer> server_;
  base::MainQueue& queue_;
  std::shared_ptr<Restore> restore_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pelorin
