/*
 * Runs a private, headless GNOME desktop for a test: it writes bus configs into a folder of its
 * own, then starts a session bus, PipeWire, WirePlumber, the permission store, a compositor and
 * the portal as child processes. start() checks the programs and gives startOnce() up to two
 * tries; startOnce() chains launch() with waitFor(), so a process starts only once what it depends
 * on answers. processes_ keeps these children in start order under names that also name their
 * logs. Test windows are separate client processes that report through log lines, and the dialog
 * methods press virtual keys and read those lines to learn where the focus is.
 */
#include "support/wayland_desktop.h"

#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <cstdio>

#include "support/avahi_daemon.h"
#include "support/process.h"
#include "support/rig_report.h"
#include "support/tree_paths.h"

namespace pelorin::testing {
namespace {

using namespace std::chrono_literals;

// mutter's debug topics that tell its start (its outputs, the Wayland
// socket, its D-Bus names) without a line per frame.
constexpr char kCompositorTopics[] = "startup,dbus,wayland,kms";
// GLib's debug messages of the desktop's GLib programs.
constexpr char kDebugAll[] = "G_MESSAGES_DEBUG=all";

// `command -v` resolves bare names on the PATH and `test -x` serves the absolute ones. The name
// goes into the shell text unquoted, so it must hold no spaces or shell characters.
bool installed(const std::string& program) {
  return runProcess({"sh", "-c", "command -v " + program + " || test -x " + program}).exitCode == 0;
}

// The portal takes only UUIDs as restore tokens.
std::string randomToken() {
  std::random_device random;
  unsigned char bytes[16];
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
  // These two bytes carry the marks of a random (version 4) UUID: the high half of byte 6 becomes
  // 4, the top two bits of byte 8 become 10. For example 0xB7 turns into 0x47 in byte 6, and 0xFF
  // into 0xBF in byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminator make 37.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// A bus config: anyone may connect, own and send; services only from `services` (empty).
void writeBusConfig(const std::filesystem::path& file, const std::string& address, const std::filesystem::path& services) {
  // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
  // before a bus is started on it. With no service files to activate, a name shows up on the bus
  // only when a process that launch() started takes it. The inserted values are not escaped for
  // XML.
  std::ofstream(file) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" << address << R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" << services.string() << R"(</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";
}

// A check command for waitFor(), whose environment decides which bus it asks. gdbus exits with 0
// whether the answer is true or false, so grep turns the answer into the exit code.
std::vector<std::string> hasName(const std::string& name) {
  return {"sh", "-c",
          "gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
          "org.freedesktop.DBus.NameHasOwner " +
              name + " | grep -q true"};
}

// `state` is the text "true" or "false" to look for in the printed property; as in hasName(), grep
// makes it an exit code. It also fails while the shell does not answer yet, so waitFor() simply
// asks again.
std::vector<std::string> shellOverview(const char* state) {
  return {"sh", "-c",
          std::string("gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell -m "
                      "org.freedesktop.DBus.Properties.Get org.gnome.Shell OverviewActive | grep -q ") +
              state};
}

}  // namespace

// The compositor's virtual keyboard: a session of its remote desktop
// interface, kept for the desktop's life. The compositor makes the device at
// the first key, and a window that binds the keyboard after a key was sent
// misses it: the first key goes before any window exists.
class WaylandDesktop::Keyboard {
 public:
  // Returns null with the reason in `whyNot`, or a keyboard whose device already exists. The chain
  // stops at its first failing call; `error.message` is set only by a failed method call, so a
  // failure to connect reads "no bus".
  static std::unique_ptr<Keyboard> start(const std::string& busAddress, std::string& whyNot) {
    std::unique_ptr<Keyboard> keyboard(new Keyboard);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* path = nullptr;
    const bool ok = sd_bus_new(&keyboard->bus_) >= 0 && sd_bus_set_address(keyboard->bus_, busAddress.c_str()) >= 0 &&
                    sd_bus_set_bus_client(keyboard->bus_, 1) >= 0 && sd_bus_start(keyboard->bus_) >= 0 &&
                    sd_bus_call_method(keyboard->bus_, kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop",
                                       kRemoteDesktop, "CreateSession", &error, &reply, "") >= 0 &&
                    sd_bus_message_read(reply, "o", &path) > 0;
    // `path` points into the reply's memory, so it is copied before the reply is released.
    if (ok) keyboard->session_ = path;
    sd_bus_message_unref(reply);
    const bool started = ok && sd_bus_call_method(keyboard->bus_, kRemoteDesktop, keyboard->session_.c_str(),
                                                  kSession, "Start", &error, nullptr, "") >= 0;
    // An empty session_ tells the destructor that there is nothing to stop.
    if (!started) keyboard->session_.clear();
    whyNot = started ? "" : std::string("no virtual keyboard: ") + (error.message ? error.message : "no bus");
    sd_bus_error_free(&error);
    if (!started) return nullptr;
    // Shift alone types nothing, which makes it fit to be the key that brings the device into
    // being.
    if (!keyboard->press({kShift})) {
      whyNot = "the virtual keyboard takes no key";
      return nullptr;
    }
    return keyboard;
  }

  // Also runs for a half-built keyboard when start() gives up: bus_ may be null, which sd-bus
  // accepts here, and the session is then empty, so no call goes out on a missing bus.
  ~Keyboard() {
    if (!session_.empty()) sd_bus_call_method(bus_, kRemoteDesktop, session_.c_str(), kSession, "Stop", nullptr, nullptr, "");
    sd_bus_flush_close_unref(bus_);
  }

  // Presses and releases each key (an X keysym) in turn.
  bool press(std::initializer_list<std::uint32_t> keysyms) {
    for (std::uint32_t keysym : keysyms) {
      if (!notify(keysym, true) || !notify(keysym, false)) return false;
    }
    return true;
  }

  // Presses `key` while `modifier` is held.
  bool pressWith(std::uint32_t modifier, std::uint32_t key) {
    // The modifier's release is sent even when the press or the key failed, so it comes first in
    // the second expression. With the operands swapped, a failed key would leave the modifier held
    // for later keys.
    const bool pressed = notify(modifier, true) && press({key});
    return notify(modifier, false) && pressed;
  }

  // Keysyms of plain letters equal their character codes, so kS is the lower-case s.
  static constexpr std::uint32_t kShift = 0xffe1, kAlt = 0xffe9, kTab = 0xff09, kS = 0x73, kEscape = 0xff1b;

 private:
  Keyboard() = default;
  static constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
  static constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";
  // The call waits for the compositor's answer, so keys arrive in the order they are sent. "ub" is
  // an unsigned number and a boolean, and sd-bus reads a boolean argument as an int.
  bool notify(std::uint32_t keysym, bool down) {
    return sd_bus_call_method(bus_, kRemoteDesktop, session_.c_str(), kSession, "NotifyKeyboardKeysym", nullptr,
                              nullptr, "ub", keysym, int(down)) >= 0;
  }

  sd_bus* bus_ = nullptr;
  std::string session_;
};

// Missing programs end the start at once, since a second try could not help. Otherwise the first
// try's reason is kept apart in `first`: it goes to stderr, and into `whyNot` only if the second
// try fails as well.
std::unique_ptr<WaylandDesktop> WaylandDesktop::start(std::string& whyNot, int width, int height, Compositor compositor,
                                                     bool xwayland) {
  // Bare names are looked up on the PATH; the portal's programs live outside it and are named by
  // their full path, as startOnce() launches them.
  std::vector<const char*> programs{"dbus-daemon", "pipewire", "wireplumber", "pw-cli", "gdbus",
                                    "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-permission-store",
                                    "/usr/libexec/xdg-desktop-portal-gnome"};
  programs.push_back(compositor == Compositor::gnomeShell ? "gnome-shell" : "mutter");
  if (xwayland) programs.push_back("Xwayland");
  for (const char* program : programs) {
    if (!installed(program)) {
      whyNot = std::string(program) + " is not installed (scripts/setup installs it)";
      return nullptr;
    }
  }
  // A desktop that did not come up has told why, with its logs, and is gone;
  // the test does not fail for it while a second one comes up.
  std::string first;
  if (auto desktop = startOnce(first, width, height, compositor, xwayland)) return desktop;
  std::fprintf(stderr, "The test desktop did not come up (%s): starting it once more.\n", first.c_str());
  auto desktop = startOnce(whyNot, width, height, compositor, xwayland);
  if (desktop) {
    std::fprintf(stderr, "The test desktop came up at its second start.\n");
    return desktop;
  }
  whyNot = "the desktop did not come up twice: " + first + "; then " + whyNot;
  return nullptr;
}

// One try. `desktop` owns what has been started so far, so returning null from any point tears it
// all down, and the next try begins with a new object and folder.
std::unique_ptr<WaylandDesktop> WaylandDesktop::startOnce(std::string& whyNot, int width, int height,
                                                         Compositor compositor, bool xwayland) {
  std::unique_ptr<WaylandDesktop> desktop(new WaylandDesktop);
  const auto& dir = desktop->dir_.path();
  for (const char* folder : {"config", "data", "cache", "services", "home"}) std::filesystem::create_directory(dir / folder);
  desktop->runtime_ = (dir / "run").string();
  std::filesystem::create_directory(desktop->runtime_);
  // A runtime folder has to be open to its user alone; programs that use XDG_RUNTIME_DIR may
  // refuse or complain about wider rights.
  chmod(desktop->runtime_.c_str(), 0700);
  // Set before the first launch(), because the bus config and environment() both hand out this
  // address and must agree.
  desktop->busAddress_ = "unix:path=" + desktop->runtime_ + "/bus";
  writeBusConfig(dir / "bus.conf", desktop->busAddress_, dir / "services");
  WaylandDesktop& d = *desktop;
  d.xwayland_ = xwayland;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // && stops at the first step that fails, and that step has filled in `whyNot`. The order is the
  // dependency order: moving a launch ahead of the wait before it lets a program start against a
  // bus or socket that is not there yet.
  const bool up =
      d.launch("dbus", {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (dir / "bus.conf").string()},
               whyNot) &&
      d.waitFor("dbus", "the session bus",
                {"gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                 "org.freedesktop.DBus.GetId"},
                whyNot) &&
      d.launch("pipewire", {"env", "PIPEWIRE_DEBUG=3", "pipewire"}, whyNot) &&
      d.waitFor("pipewire", "PipeWire", {"pw-cli", "-r", "pipewire-0", "info", "0"}, whyNot) &&
      d.launch("wireplumber", {"env", "WIREPLUMBER_DEBUG=3", "wireplumber"}, whyNot) &&
      d.waitFor("wireplumber", "WirePlumber",
                {"sh", "-c", "pw-cli -r pipewire-0 ls Metadata | grep -q 'metadata.name = \"default\"'"}, whyNot) &&
      // The portal keeps restore tokens there; without it they are lost.
      d.launch("permissions", {"env", kDebugAll, "/usr/libexec/xdg-permission-store", "--replace"}, whyNot) &&
      d.waitFor("permissions", "the permission store", hasName("org.freedesktop.impl.portal.PermissionStore"), whyNot) &&
      (compositor == Compositor::gnomeShell
           ? d.startShell(size, whyNot)
           : d.launch("mutter", d.compositorCommand({"mutter"}, size), whyNot)) &&
      d.waitFor("mutter", "mutter's screen-cast interface", hasName("org.gnome.Mutter.ScreenCast"), whyNot) &&
      d.waitFor("mutter", "mutter's Wayland socket", {"test", "-S", d.runtime_ + "/wayland-0"}, whyNot) &&
      d.launch("portal-gnome", {"env", kDebugAll, "/usr/libexec/xdg-desktop-portal-gnome", "--replace"}, whyNot) &&
      d.waitFor("portal-gnome", "the GNOME portal", hasName("org.freedesktop.impl.portal.desktop.gnome"), whyNot) &&
      // The front end reads its backends when it starts: last.
      d.launch("portal", {"env", kDebugAll, "/usr/libexec/xdg-desktop-portal", "--replace"}, whyNot) &&
      d.waitFor("portal", "the screen-cast portal",
                {"gdbus", "call", "--session", "-d", "org.freedesktop.portal.Desktop", "-o",
                 "/org/freedesktop/portal/desktop", "-m", "org.freedesktop.DBus.Properties.Get",
                 "org.freedesktop.portal.ScreenCast", "version"},
                whyNot);
  // Must run while the desktop still exists: the report lists the live processes and uses the
  // folder with their logs. The null it returns then destroys the desktop.
  const auto failed = [&] {
    d.reportFailure(whyNot);
    return nullptr;
  };
  if (!up) return failed();
  if (xwayland && !d.findXServer(whyNot)) return failed();
  if (compositor == Compositor::gnomeShell) {
    // The shell opens on its overview, where windows are thumbnails and
    // keys go to its search: back to the desktop, before any window.
    const bool onDesktop =
        d.waitFor("mutter", "the shell's overview", shellOverview("true"), whyNot) &&
        runProcess([&] {
          // Built inside the && chain, so it runs only after the overview was seen active. Waiting
          // for "true" first matters: "false" could otherwise be the state from before the
          // overview opened, and the last wait would pass too early. The Set call needs the
          // desktop's environment to reach its bus.
          std::vector<std::string> command{"env", "-i"};
          for (const std::string& entry : d.environment()) command.push_back(entry);
          command.insert(command.end(), {"gdbus", "call", "--session", "-d", "org.gnome.Shell", "-o", "/org/gnome/Shell",
                                         "-m", "org.freedesktop.DBus.Properties.Set", "org.gnome.Shell",
                                         "OverviewActive", "<false>"});
          return command;
        }()).exitCode == 0 &&
        d.waitFor("mutter", "the shell's desktop", shellOverview("false"), whyNot);
    if (!onDesktop) return failed();
    // A desktop run by plain mutter keeps keyboard_ null, and the methods that answer dialogs
    // return false there.
    d.keyboard_ = Keyboard::start(d.busAddress_, whyNot);
    if (!d.keyboard_) return failed();
  }
  rigNote(dir, "the desktop is up");
  return desktop;
}

// Only processes still alive are handed on, with their pids. waitingOn_ holds the name of the last
// waitFor(), even if that wait succeeded and a later step failed.
void WaylandDesktop::reportFailure(const std::string& whyNot) {
  std::vector<std::pair<std::string, pid_t>> running;
  for (auto& [name, process] : processes_) {
    if (process->running()) running.emplace_back(name, process->pid());
  }
  reportRigFailure("The test desktop", whyNot, dir_, running, waitingOn_);
}

// The shell needs a system bus (it quits without one) and shows its
// settings' background: a solid colour, and no animations to draw.
bool WaylandDesktop::startShell(const std::string& size, std::string& whyNot) {
  // Everything the shell reads at its start, the system bus and the settings file, is in place
  // before it is launched.
  const auto& dir = dir_.path();
  std::filesystem::create_directory(dir / "system-services");
  writeBusConfig(dir / "system-bus.conf", "unix:path=" + runtime_ + "/system-bus", dir / "system-services");
  std::filesystem::create_directories(dir / "config/glib-2.0/settings");
  // Six hex digits and the terminator; %06x pads, so a colour of 0xFF is written as 0000ff.
  char colour[8];
  std::snprintf(colour, sizeof colour, "%06x", kShellBackground);
  // This is the keyfile backend's path under XDG_CONFIG_HOME. environment() selects the memory
  // backend for all the desktop's programs; the extra `env` in the launch below overrides it for
  // the shell alone, without which this file would not be read.
  std::ofstream(dir / "config/glib-2.0/settings/keyfile")
      << "[org/gnome/desktop/interface]\nenable-animations=false\n\n"
         "[org/gnome/desktop/background]\npicture-uri=''\npicture-uri-dark=''\nprimary-color='#"
      << colour << "'\ncolor-shading-type='solid'\n";
  return launch("system-bus",
                {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (dir / "system-bus.conf").string()},
                whyNot) &&
         waitFor("system-bus", "the shell's system bus", {"test", "-S", runtime_ + "/system-bus"}, whyNot) &&
         // The name "mutter" for the compositor, whichever runs it.
         launch("mutter", compositorCommand({"env", "GSETTINGS_BACKEND=keyfile", "gnome-shell"}, size), whyNot) &&
         // The portal's dialog lists windows through it.
         waitFor("mutter", "the shell's window list", hasName("org.gnome.Shell.Introspect"), whyNot);
}

WaylandDesktop::~WaylandDesktop() {
  // The keyboard's destructor sends Stop over the session bus to the compositor, so it goes while
  // both still run.
  keyboard_.reset();
  // Newest first: clients before the compositor, the bus last.
  while (!processes_.empty()) processes_.pop_back();
}

// Wraps the program rather than replacing its own prefix: {"mutter"} with size 1280x720 becomes
// `env MUTTER_DEBUG=... G_MESSAGES_DEBUG=all mutter --headless ... --virtual-monitor 1280x720`,
// and the shell's inner `env` simply follows the outer one.
std::vector<std::string> WaylandDesktop::compositorCommand(std::vector<std::string> program,
                                                          const std::string& size) const {
  // What it does while it starts, in its log (read when a start fails).
  program.insert(program.begin(), {"env", std::string("MUTTER_DEBUG=") + kCompositorTopics, kDebugAll});
  // The socket name is also in environment(), waylandDisplay() and the socket check of
  // startOnce(); change them together.
  program.insert(program.end(), {"--headless", "--wayland", "--wayland-display=wayland-0", "--virtual-monitor", size});
  if (!xwayland_) program.push_back("--no-x11");
  return program;
}

// The compositor names its X display in its log once XWayland listens, and
// keeps the server's cookie in the runtime folder.
bool WaylandDesktop::findXServer(std::string& whyNot) {
  // The log is the only source of the display number, as the compositor picks it. A line such as
  // "Using public X11 display :0, ..." gives ":0": the text after this phrase up to the first
  // comma, space or line end.
  constexpr char kAnnounce[] = "Using public X11 display ";
  const std::filesystem::path log = dir_ / "mutter.log";
  const bool announced = waitUntil(
      [&] {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto at = text.find(kAnnounce);
        if (at == std::string::npos) return false;
        // sizeof counts the terminator, hence the 1 taken off.
        const auto start = at + sizeof kAnnounce - 1;
        xDisplay_ = text.substr(start, text.find_first_of(", \n", start) - start);
        return true;
      },
      60s);
  // The cookie file's name ends in a part that differs from run to run, so it is found by its
  // prefix.
  for (const auto& entry : std::filesystem::directory_iterator(runtime_)) {
    if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth.")) xAuthority_ = entry.path().string();
  }
  if (!announced || xAuthority_.empty()) {
    whyNot = "XWayland did not come up: " + logTail("mutter");
    return false;
  }
  // Proves that the server answers with this display and cookie. environment() holds neither, so
  // the check brings them along with its own `env`.
  std::vector<std::string> check{"env", "DISPLAY=" + xDisplay_, "XAUTHORITY=" + xAuthority_, "xwininfo", "-root"};
  return waitFor("mutter", "XWayland's X server", check, whyNot);
}

// Empty on a desktop without XWayland, so callers can append it to environment() in either case.
std::vector<std::string> WaylandDesktop::xEnvironment() const {
  if (!xwayland_) return {};
  return {"DISPLAY=" + xDisplay_, "XAUTHORITY=" + xAuthority_};
}

// A full path, which a Wayland client can use without knowing the runtime folder.
std::string WaylandDesktop::waylandDisplay() const { return runtime_ + "/wayland-0"; }

// The whole environment of the desktop's programs: commands start with `env -i`, so nothing of the
// test's own session (its bus, display or home) leaks in. A variable that a program needs must be
// listed here or added in its command.
std::vector<std::string> WaylandDesktop::environment() const {
  const auto& dir = dir_.path();
  return {"PATH=/usr/local/bin:/usr/bin:/bin",
          "HOME=" + (dir / "home").string(),
          "XDG_RUNTIME_DIR=" + runtime_,
          "XDG_CONFIG_HOME=" + (dir / "config").string(),
          "XDG_DATA_HOME=" + (dir / "data").string(),
          "XDG_CACHE_HOME=" + (dir / "cache").string(),
          "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
          // Only the GNOME Shell's desktop starts one.
          "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + runtime_ + "/system-bus",
          "GSETTINGS_BACKEND=memory",
          "XDG_SESSION_TYPE=wayland",
          // The portal picks its backend by the desktop's name.
          "XDG_CURRENT_DESKTOP=GNOME",
          "WAYLAND_DISPLAY=wayland-0",
          "PIPEWIRE_REMOTE=pipewire-0",
          "NO_AT_BRIDGE=1"};
}

// Success means only that the process runs, not that it serves anything yet; waitFor() settles
// that. `name` is the key for waitFor() and the signal methods below, and names the log.
bool WaylandDesktop::launch(const std::string& name, const std::vector<std::string>& argv, std::string& whyNot) {
  std::vector<std::string> command{"env", "-i"};
  for (const std::string& entry : environment()) command.push_back(entry);
  command.insert(command.end(), argv.begin(), argv.end());
  // `env` replaces itself with the program, so no wrapper stands between this process and the
  // signals sent to it. The entry stays even when the start failed, for the destructor to clear.
  processes_.emplace_back(name, std::make_unique<BackgroundProcess>(command, dir_ / (name + ".log")));
  rigNote(dir_.path(), "started " + name + " (" + std::to_string(processes_.back().second->pid()) + ")");
  if (!processes_.back().second->running()) {
    whyNot = name + " did not start";
    return false;
  }
  return true;
}

// Repeats `check` in the desktop's environment until it exits with 0, for up to 60 seconds. A
// nonzero exit means "not yet", never an error of its own.
bool WaylandDesktop::waitFor(const std::string& name, const std::string& what, const std::vector<std::string>& check,
                             std::string& whyNot) {
  std::vector<std::string> command{"env", "-i"};
  for (const std::string& entry : environment()) command.push_back(entry);
  command.insert(command.end(), check.begin(), check.end());
  waitingOn_ = name;
  BackgroundProcess* process = nullptr;
  for (auto& [label, running] : processes_) {
    if (label == name) process = running.get();
  }
  // The predicate also returns true when the process has died, to end the wait at once instead of
  // after the full minute; this flag tells that case from a real success. If no process has the
  // name, only the check counts.
  bool died = false;
  const bool ready = waitUntil(
      [&] {
        if (process && !process->running()) {
          died = true;
          return true;
        }
        return runProcess(command).exitCode == 0;
      },
      60s);
  if (ready && !died) {
    rigNote(dir_.path(), "ready: " + what);
    return true;
  }
  whyNot = (died ? name + " ended while waiting for " : "timed out waiting for ") + what + ": " + logTail(name);
  rigNote(dir_.path(), whyNot);
  return false;
}

// At most the last 2000 bytes, so a 5000-byte log is given from byte 3000 on. A log that cannot be
// opened gives an empty text.
std::string WaylandDesktop::logTail(const std::string& name) const {
  std::ifstream log(dir_ / (name + ".log"));
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// Stores a consent as if a user had chosen to share the monitor, and returns its restore token, or
// an empty string on failure. It talks to the permission store over a connection of its own, so
// the desktop must be up.
std::string WaylandDesktop::seedMonitorConsent() {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return {};
  std::string token;
  if (sd_bus_set_address(bus, busAddress_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0) {
    const std::string candidate = randomToken();
    const char* store = "org.freedesktop.impl.portal.PermissionStore";
    const char* path = "/org/freedesktop/impl/portal/PermissionStore";
    // The "x" fields of the value below read 64-bit arguments, so the type is spelled out; the
    // same moment serves as creation and last use.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // In the calls below the arguments must match the signature by count and type, as the compiler
    // checks neither: an array is its length, then its items (1, "yes"), and a variant is its
    // content's signature, then the content. Thus "(suv)" holds "GNOME", 1u and a nested variant
    // with the times and one stream.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // What the GNOME portal keeps after a "yes": its name, version 1, and
    // (creation, last use, [(stream 0, monitor, "vendor:product:serial")]).
    // mutter's virtual monitor is MetaVendor / MetaVirtualMonitor / 0x00.
    const bool ok =
        sd_bus_call_method(bus, store, path, store, "SetPermission", &error, nullptr, "sbssas", "screencast", 1,
                           candidate.c_str(), "", 1, "yes") >= 0 &&
        sd_bus_call_method(bus, store, path, store, "SetValue", &error, nullptr, "sbsv", "screencast", 1,
                           candidate.c_str(), "(suv)", "GNOME", 1u, "(xxa(uuv))", now, now, 1, 0u, 1u, "s",
                           "MetaVendor:MetaVirtualMonitor:0x00") >= 0;
    sd_bus_error_free(&error);
    // Both the permission and the value must be stored before the token is given out.
    if (ok) token = candidate;
  }
  sd_bus_flush_close_unref(bus);
  return token;
}

// Only the low 24 bits count: 0x1FF8800 is passed as --color=ff8800. `at` becomes an option such
// as --at=10,20 and is left out when unset.
std::unique_ptr<BackgroundProcess> WaylandDesktop::showColour(unsigned rgb, bool quadrants,
                                                            std::optional<std::pair<int, int>> at) {
  char colour[8];
  std::snprintf(colour, sizeof colour, "%06x", rgb & 0xFFFFFF);
  std::vector<std::string> options{std::string("--color=") + colour};
  if (quadrants) options.push_back("--quads");
  if (at) options.push_back("--at=" + std::to_string(at->first) + "," + std::to_string(at->second));
  return showClient(options);
}

std::unique_ptr<BackgroundProcess> WaylandDesktop::showNoise() { return showClient({"--noise"}); }

std::unique_ptr<BackgroundProcess> WaylandDesktop::showWindow(int width, int height) {
  return showClient({"--quads", "--title=colours", "--window=" + std::to_string(width) + "x" + std::to_string(height)});
}

// Counts the whole lines equal to `line` since the client started, so the number only grows and
// callers compare it with an earlier count. A process that did not come from showClient() has no
// log here and gives 0.
int WaylandDesktop::clientSaid(const BackgroundProcess& client, const std::string& line) const {
  auto found = clientLogs_.find(client.pid());
  if (found == clientLogs_.end()) return 0;
  std::ifstream in(found->second);
  int times = 0;
  for (std::string said; std::getline(in, said);) times += said == line;
  return times;
}

// A line written before the call counts too, so this returns at once for something the client has
// already said.
bool WaylandDesktop::waitForClient(const BackgroundProcess& client, const std::string& line,
                                   std::chrono::milliseconds limit) {
  return waitUntil([&] { return clientSaid(client, line) > 0; }, limit);
}

bool WaylandDesktop::shareTheOnlyWindow(const BackgroundProcess& focused, std::chrono::milliseconds limit) {
  // One deadline covers both the wait for the dialog and the key presses.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!keyboard_ || !waitForClient(focused, "FOCUS OUT", limit)) return false;
  // Read after the dialog took the focus and before any key. If the client had gained focus once,
  // the count is 1, and a 2 later means that the dialog has closed.
  const int focusedBefore = clientSaid(focused, "FOCUS IN");
  // The dialog's focus starts on "Remember this selection" or on the
  // window's row, as the list came before or after it showed (the list may
  // even come later). Tab moves it along that box, the row, Cancel and
  // Share, and selects the row in passing; Alt+S ("_Share") shares once a
  // row is selected and does nothing before. Never Return or Space: they
  // would act on whatever has the focus. Until the dialog closes, which
  // gives the keyboard back to the client.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!keyboard_->press({Keyboard::kTab}) || !keyboard_->pressWith(Keyboard::kAlt, Keyboard::kS)) return false;
    // Gives the dialog 5 seconds before the keys are sent again. If the list first fills at 7
    // seconds, the rounds at 0 and 5 do nothing and the one at 10 is the first that can share. The
    // last round may run past the deadline.
    if (waitUntil([&] { return clientSaid(focused, "FOCUS IN") > focusedBefore; }, 5s)) return true;
  }
  return false;
}

// `dialog` is a running number over the client's life: 2 waits until it has lost the focus a
// second time, so the first dialog's loss does not satisfy it.
bool WaylandDesktop::waitForDialog(const BackgroundProcess& focused, int dialog, std::chrono::milliseconds limit) {
  return waitUntil([&] { return clientSaid(focused, "FOCUS OUT") >= dialog; }, limit);
}

// Does not wait for the dialog to open; call waitForDialog() first, or the keys go to the client
// itself. True means that the focus came back to the client, not which answer the portal took.
bool WaylandDesktop::answerDialog(const BackgroundProcess& focused, bool share, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int focusedBefore = clientSaid(focused, "FOCUS IN");
  if (!keyboard_) return false;
  // As shareTheOnlyWindow(): keys again until the dialog is gone.
  while (std::chrono::steady_clock::now() < deadline) {
    const bool pressed = share ? keyboard_->press({Keyboard::kTab}) && keyboard_->pressWith(Keyboard::kAlt, Keyboard::kS)
                               : keyboard_->press({Keyboard::kEscape});
    if (!pressed) return false;
    if (waitUntil([&] { return clientSaid(focused, "FOCUS IN") > focusedBefore; }, 5s)) return true;
  }
  return false;
}

// The caller owns the client: it is not in processes_, so the desktop's destructor does not stop
// it.
std::unique_ptr<BackgroundProcess> WaylandDesktop::showClient(const std::vector<std::string>& options) {
  std::vector<std::string> command{"env", "-i"};
  for (const std::string& entry : environment()) command.push_back(entry);
  command.push_back(buildPath("tests/support/pelorin_wayland_colour_client"));
  command.insert(command.end(), options.begin(), options.end());
  // The counter gives every client its own log, from client-1.log on, so one window's focus lines
  // are not counted for another.
  const auto log = dir_ / ("client-" + std::to_string(++clients_) + ".log");
  auto client = std::make_unique<BackgroundProcess>(command, log);
  // Keyed by pid, which is how clientSaid() finds the log from the process alone.
  clientLogs_[client->pid()] = log.string();
  // Ends when the window is shown, the client exits or a minute passes. The result is not looked
  // at, so a client that never showed is returned like any other.
  waitUntil(
      [&] {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("SHOWN") != std::string::npos || !client->running();
      },
      60s);
  return client;
}

// Returns without waiting for the pointer to move, and the caller keeps the process. All calls
// share the one log name.
std::unique_ptr<BackgroundProcess> WaylandDesktop::movePointer(double x, double y, const std::string& connector) {
  std::vector<std::string> command{"env", "-i"};
  for (const std::string& entry : environment()) command.push_back(entry);
  command.insert(command.end(), {"/usr/bin/python3", sourcePath("tests/support/wayland/virtual_pointer.py"),
                                 std::to_string(x), std::to_string(y), connector});
  return std::make_unique<BackgroundProcess>(command, dir_ / "pointer.log");
}

// Finds the GNOME Shell too, as it runs under the same name. SIGKILL leaves the compositor no
// chance to say goodbye to its clients, and its entry stays in processes_.
void WaylandDesktop::killCompositor() {
  for (auto& [name, process] : processes_) {
    if (name == "mutter" && process->running()) kill(process->pid(), SIGKILL);
  }
}

// A stopped process keeps its sockets open, so clients see a compositor that hangs rather than one
// that has gone.
void WaylandDesktop::pauseCompositor(bool paused) {
  for (auto& [name, process] : processes_) {
    if (name == "mutter" && process->running()) kill(process->pid(), paused ? SIGSTOP : SIGCONT);
  }
}

// Front end and GNOME backend are held together, so neither can answer for the portal meanwhile.
void WaylandDesktop::pausePortal(bool paused) {
  for (auto& [name, process] : processes_) {
    if ((name == "portal" || name == "portal-gnome") && process->running()) {
      kill(process->pid(), paused ? SIGSTOP : SIGCONT);
    }
  }
}

// Ends the front end only; the GNOME backend and the permission store with its tokens keep
// running.
void WaylandDesktop::stopPortal() {
  for (auto& [name, process] : processes_) {
    if (name == "portal") process->stop();
  }
}

}  // namespace pelorin::testing
