#pragma once
// A headless GNOME desktop for one test: a private D-Bus bus (its own
// config, an empty service folder: nothing is activated behind the test's
// back), PipeWire and WirePlumber, the permission store, mutter
// --headless with one virtual monitor, xdg-desktop-portal-gnome and
// xdg-desktop-portal, each started with an environment of its own (runtime
// and XDG folders in a fresh folder), waited for, and ended by PID, newest
// first, when the object goes (and with the test process if that dies).
//
// With the GNOME Shell in place of bare mutter, the desktop is the one users
// see (top bar, a background of kShellBackground) and the portal's dialog
// can list windows (it asks the shell for them): the shell gets a private
// system bus of its own, and a virtual keyboard of the compositor's remote
// desktop interface is made at once, so every window that appears later
// gets every key.
//
// A desktop that does not come up prints every log it wrote (the
// compositor's with its debug topics) and its processes' waits, keeps its
// folder when PELORIN_KEEP_DESKTOP=1, and is started once more.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pelorin::testing {

class BackgroundProcess;

class WaylandDesktop {
 public:
  enum class Compositor { mutter, gnomeShell };
  // The GNOME Shell's desktop background, 0xRRGGBB.
  static constexpr unsigned kShellBackground = 0x5e3a7c;

  // Nothing, with the reason in `whyNot`, when the machine lacks a part or
  // one did not come up. With `xwayland` the compositor also runs an X
  // server for X11 clients, as a user's session does (xDisplay()).
  static std::unique_ptr<WaylandDesktop> start(std::string& whyNot, int width = 1280, int height = 720,
                                               Compositor compositor = Compositor::mutter, bool xwayland = false);
  ~WaylandDesktop();
  WaylandDesktop(const WaylandDesktop&) = delete;
  WaylandDesktop& operator=(const WaylandDesktop&) = delete;

  // "unix:path=…" of the desktop's session bus.
  const std::string& busAddress() const { return busAddress_; }
  // The compositor's socket, as an absolute path (WAYLAND_DISPLAY accepts it).
  std::string waylandDisplay() const;
  // NAME=value entries of the desktop's session, for its clients.
  std::vector<std::string> environment() const;
  // With XWayland: DISPLAY and XAUTHORITY of its X server, as NAME=value
  // entries; empty without it.
  std::vector<std::string> xEnvironment() const;

  // Grants the screen-cast consent for the virtual monitor without a dialog:
  // a restore token in the permission store, as the portal keeps one after
  // the user said yes. Returns the token; empty on failure.
  std::string seedMonitorConsent();

  // A fullscreen window of solid `rgb` (0xRRGGBB), or quadrants, on the
  // output whose top-left corner is at `at` (none: where the compositor
  // puts it); started and
  // shown (waits for its first frame). Ends with the returned process;
  // SIGUSR1 to it paints again (the complement of a solid colour).
  std::unique_ptr<BackgroundProcess> showColour(unsigned rgb, bool quadrants = false,
                                                std::optional<std::pair<int, int>> at = std::nullopt);
  // A window whose top-left 960 × 544 pixels change to new noise every frame.
  std::unique_ptr<BackgroundProcess> showNoise();
  // A normal window of `width` × `height` showing red, green, blue and white
  // quadrants (SIGUSR1 paints them again).
  std::unique_ptr<BackgroundProcess> showWindow(int width, int height);
  // Whether a client shown above printed `line` ("FOCUS IN", "FOCUS OUT":
  // it got or lost the keyboard), waiting up to `limit`; how many times.
  bool waitForClient(const BackgroundProcess& client, const std::string& line, std::chrono::milliseconds limit);
  int clientSaid(const BackgroundProcess& client, const std::string& line) const;

  // The GNOME Shell only. Once the system's screen-sharing dialog for a
  // window is up (it takes the keyboard from `focused`, a client that had
  // it), shares the one window the dialog lists, as a user would with the
  // keyboard, and waits for the dialog to close. False when that did not
  // happen within `limit`.
  bool shareTheOnlyWindow(const BackgroundProcess& focused, std::chrono::milliseconds limit);
  // The GNOME Shell only, for the system's dialog number `dialog` (1, 2, …)
  // since `focused` was shown: waits until it took the keyboard from
  // `focused` (its FOCUS OUT number `dialog`); false when it did not come
  // within `limit`. Then answerDialog() shares the one entry listed (Tab,
  // Alt+S) or declines (Escape), as a user would, and waits for the dialog to
  // give the keyboard back.
  bool waitForDialog(const BackgroundProcess& focused, int dialog, std::chrono::milliseconds limit);
  bool answerDialog(const BackgroundProcess& focused, bool share, std::chrono::milliseconds limit);

  // Moves the pointer (a virtual pointer of the compositor's remote
  // desktop interface) to `x`, `y` on the monitor of `connector` (the
  // desktop's own by default), through a helper that keeps it there, on
  // that monitor wherever it goes, until the returned process ends.
  std::unique_ptr<BackgroundProcess> movePointer(double x, double y, const std::string& connector = "Meta-0");

  // The compositor dies (SIGKILL), the rest stays.
  void killCompositor();
  // The compositor stops answering (SIGSTOP) until resumed (SIGCONT).
  void pauseCompositor(bool paused);
  // The portal front end leaves the bus.
  void stopPortal();
  // The portal, front end and GNOME back end, stops answering (SIGSTOP)
  // until resumed (SIGCONT).
  void pausePortal(bool paused);

 private:
  WaylandDesktop() = default;
  static std::unique_ptr<WaylandDesktop> startOnce(std::string& whyNot, int width, int height, Compositor compositor,
                                                   bool xwayland);
  // Every log of the desktop and what its processes wait on, on standard
  // error; the folder kept when PELORIN_KEEP_DESKTOP=1.
  void reportFailure(const std::string& whyNot);
  bool launch(const std::string& name, const std::vector<std::string>& argv, std::string& whyNot);
  bool waitFor(const std::string& name, const std::string& what, const std::vector<std::string>& check,
               std::string& whyNot);
  std::string logTail(const std::string& name) const;
  std::unique_ptr<BackgroundProcess> showClient(const std::vector<std::string>& options);
  bool startShell(const std::string& size, std::string& whyNot);
  bool findXServer(std::string& whyNot);
  // The compositor's command line after `program`.
  std::vector<std::string> compositorCommand(std::vector<std::string> program, const std::string& size) const;

  class Keyboard;
  TempDir dir_;
  std::string waitingOn_;  // the process whose readiness is awaited
  std::string runtime_;
  std::string busAddress_;
  bool xwayland_ = false;
  std::string xDisplay_, xAuthority_;
  int clients_ = 0;
  std::map<int, std::string> clientLogs_;  // by PID
  std::vector<std::pair<std::string, std::unique_ptr<BackgroundProcess>>> processes_;
  // Ends before the processes: its session lives in the compositor.
  std::unique_ptr<Keyboard> keyboard_;
};

}  // namespace pelorin::testing
