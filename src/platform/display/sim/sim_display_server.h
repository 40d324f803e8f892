#pragma once
// An in-memory display server with the operations and notifications of the
// real one, for unit tests, the smoke-test mode and the lab build. Besides the
// DisplayServer calls it lets a test play the system: plug and unplug
// displays, move them behind the program's back, hold a reconfiguration open,
// refuse calls with an error code, and place displays elsewhere than asked.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "platform/display/display_server.h"

namespace pelorin::platform {

struct SimDisplayPlug {
  std::string uuid;  // derived from the name when empty
  std::string name = "Écran";
  std::uint32_t vendor = 0, model = 0, serial = 0;
  bool builtin = false;
  DisplayPoint origin;
  std::vector<DisplayMode> modes;  // the first is the current mode; ids are given here
  double rotation = 0;
  double widthMillimetres = 0, heightMillimetres = 0;
};

// One call made inside a completed transaction, in call order.
struct SimConfigureCall {
  enum class Kind { mode, origin, mirror } kind = Kind::origin;
  DisplayId display = 0;
  std::int32_t x = 0, y = 0;  // origin
  DisplayMode mode;           // mode
  DisplayId master = 0;       // mirror
  bool operator==(const SimConfigureCall&) const = default;
};

class SimDisplayServer final : public DisplayServer {
 public:
  // Notifications are posted to `queue` (as the system delivers them after
  // the call that caused them); without a queue they are delivered at once.
  explicit SimDisplayServer(base::MainQueue* queue = nullptr);
  ~SimDisplayServer() override;

  bool virtualDisplaysAvailable() const override;
  std::optional<std::vector<DisplayId>> onlineDisplays() override;
  std::optional<std::vector<DisplayId>> activeDisplays() override;
  std::optional<DisplayInfo> display(DisplayId id) override;
  std::optional<std::vector<DisplayMode>> allModes(std::uint32_t displayID) const override;
  std::optional<DisplayMode> currentMode(std::uint32_t displayID) const override;
  std::unique_ptr<DisplayConfiguration> beginConfiguration(DisplayError& error) override;
  std::unique_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) override;

  // --- The system's side. ---
  // Plugs in a display; the first one (or one at (0, 0) when none is main)
  // becomes the main display.
  DisplayId addDisplay(const SimDisplayPlug& wanted);
  void removeDisplay(DisplayId id);
  // Moves a display without a transaction, as the system does on its own.
  void moveDisplay(DisplayId id, DisplayPoint origin);
  // Gives the main role to `id`; every display shifts so it stands at (0, 0).
  void makeMain(DisplayId id);
  // Makes `display` mirror `master` (0 ends it) without a transaction.
  void mirror(DisplayId display, DisplayId master);
  // Begin notification without its end: a reconfiguration stays open.
  void openReconfiguration(DisplayId id);
  void closeReconfiguration(DisplayId id);

  void setListReadable(bool readable);
  void setVirtualDisplaysAvailable(bool available);
  // The next call of that kind fails with `error`.
  void failNextBegin(DisplayError error);
  void failNextConfigure(DisplayError error);
  void failNextComplete(DisplayError error);
  void failNextApplySettings();
  // The system makes no virtual display while `count` are online (none: no limit).
  void limitVirtualDisplays(std::optional<std::size_t> count);
  // Where the system really puts a display that a transaction asks to place
  // at `asked` (the default keeps `asked`).
  void setPlacement(std::function<DisplayPoint(DisplayId, DisplayPoint asked)> placement);
  // A new virtual display takes the main role when it comes online.
  void setNewVirtualDisplaysBecomeMain(bool main);

  // The calls of every completed transaction, oldest first.
  std::vector<std::vector<SimConfigureCall>> completedTransactions() const;
  // The descriptor and settings a virtual display was made with.
  std::optional<VirtualDisplayDescriptor> descriptorOf(DisplayId id) const;
  std::optional<VirtualDisplaySettings> settingsOf(DisplayId id) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pelorin::platform
