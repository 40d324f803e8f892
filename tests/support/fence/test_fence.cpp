// pelorin_test_fence PROGRAM [ARGUMENTS...]
//
// Every test process is started through this launcher (see cmake/Pelorin.cmake).
// It runs the program in an environment of its own, so that a test gives the
// same answer on a developer's desktop as on a bare machine:
// - no bus of the machine: both D-Bus addresses point at sockets that do not
//   exist (libdbus and sd-bus neither fall back to their defaults nor
//   autolaunch a session bus when the variable is set);
// - no sound, X or Wayland server of the machine: PULSE_SERVER points nowhere
//   (libpulse then does not autospawn either), the display variables go;
// - fresh HOME, XDG folders, runtime folder (mode 0700) and TMPDIR, removed
//   afterwards;
// - the desktop's own settings (session type, theme, input method) go.
// Tests that need a bus, a sound server or a display start their own and set
// the variables themselves; that keeps working.
//
// It also reaps everything the test started: it is the subreaper of every
// process below it, so daemons that fork into the background still end up as
// its children. Once the program ends, however it ends, whatever is left gets
// SIGTERM, then SIGKILL, and is waited for. The program's exit status or
// signal is passed on unchanged. SIGTERM, SIGINT, SIGHUP and SIGQUIT sent to
// the launcher go to the program first; the launcher also gets SIGTERM when
// its own parent dies. On a timeout, ctest stops and kills the whole tree.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const kFolderPrefix = "pelorin-fence-";

// What a desktop session exports and a bare machine does not have.
const char* const kDesktopVariables[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XAUTHORITY", "SESSION_MANAGER", "ICEAUTHORITY",
    "XDG_SESSION_TYPE", "XDG_SESSION_DESKTOP", "XDG_SESSION_CLASS", "XDG_SESSION_ID", "XDG_CURRENT_DESKTOP",
    "XDG_SEAT", "XDG_VTNR", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "GNOME_SETUP_DISPLAY",
    "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE",
    "AT_SPI_BUS_ADDRESS", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_COOKIE", "PULSE_SINK",
    "PULSE_SOURCE", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME",
    "QT_STYLE_OVERRIDE", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR",
    "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI", "QT_IM_MODULE", "GTK_IM_MODULE", "XMODIFIERS",
    "GTK_THEME", "GSETTINGS_BACKEND",
};

std::string errorText() { return std::strerror(errno); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "test fence: %s\n", what.c_str());
  std::exit(125);
}

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Folders of launchers that were killed outright (ctest's timeout does that).
void removeStaleFolders(const fs::path& temp) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(temp, error)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with(kFolderPrefix)) continue;
    const pid_t owner = pid_t(std::atoi(name.c_str() + std::strlen(kFolderPrefix)));
    if (owner > 0 && !alive(owner)) fs::remove_all(entry.path(), error);
  }
}

fs::path makeFolder(const fs::path& path, fs::perms mode) {
  fs::create_directories(path);
  fs::permissions(path, mode);
  return path;
}

void fenceEnvironment(const fs::path& root) {
  for (const char* name : kDesktopVariables) unsetenv(name);
  // Daemons that drop root (avahi, the bus) must still reach sockets below.
  fs::permissions(root, fs::perms(0755));
  const auto set = [](const char* name, const std::string& value) { setenv(name, value.c_str(), 1); };
  set("HOME", makeFolder(root / "home", fs::perms(0700)));
  set("XDG_CONFIG_HOME", makeFolder(root / "home/.config", fs::perms(0700)));
  set("XDG_CACHE_HOME", makeFolder(root / "home/.cache", fs::perms(0700)));
  set("XDG_DATA_HOME", makeFolder(root / "home/.local/share", fs::perms(0700)));
  set("XDG_STATE_HOME", makeFolder(root / "home/.local/state", fs::perms(0700)));
  set("XDG_RUNTIME_DIR", makeFolder(root / "runtime", fs::perms(0700)));
  set("TMPDIR", makeFolder(root / "tmp", fs::perms(01777)));
  set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-session-bus").string());
  set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root / "no-system-bus").string());
  set("PULSE_SERVER", "unix:" + (root / "no-pulse-server").string());
}

// Parent of every process, from /proc.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> result;
  DIR* proc = opendir("/proc");
  if (!proc) return result;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = pid_t(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid …": the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2) result[pid] = pid_t(parent);
  }
  closedir(proc);
  return result;
}

std::set<pid_t> descendants() {
  const auto all = parents();
  std::set<pid_t> found{getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : all) {
      if (found.contains(parent) && found.insert(pid).second) grew = true;
    }
  }
  found.erase(getpid());
  return found;
}

std::string processName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

void reapExited() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Ends whatever the program left running, children of children included.
// Names them on standard error, and in the file PELORIN_FENCE_LEFTOVERS
// names if set (one line per test), to find the fixtures that forget them.
void reapLeftovers(const std::string& test, const char* leftoversFile) {
  auto left = descendants();
  if (!left.empty()) {
    std::string names;
    for (pid_t pid : left) names.append(" ").append(processName(pid) + "(" + std::to_string(pid) + ")");
    std::fprintf(stderr, "test fence: stopping what the test left running:%s\n", names.c_str());
    if (leftoversFile) std::ofstream(leftoversFile, std::ios::app) << test << ":" << names << "\n";
  }
  const auto graceEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int signal = SIGTERM; !left.empty();) {
    for (pid_t pid : left) kill(pid, signal);
    reapExited();
    left = descendants();
    if (left.empty()) break;
    if (signal == SIGTERM && std::chrono::steady_clock::now() >= graceEnd) signal = SIGKILL;
    timespec pause{0, 20'000'000};
    nanosleep(&pause, nullptr);
  }
  reapExited();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: pelorin_test_fence PROGRAM [ARGUMENTS...]");

  // Our parent's end (ctest killed) ends the test too, through SIGTERM below.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("cannot become a subreaper: " + errorText());

  sigset_t handled;
  sigemptyset(&handled);
  for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&handled, signal);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &handled, &previous);
  if (getppid() != parent) return 128 + SIGTERM;

  std::string test;
  for (int k = 1; k < argc; ++k) test.append(k > 1 ? " " : "").append(argv[k]);
  std::string leftoversFile;
  if (const char* file = std::getenv("PELORIN_FENCE_LEFTOVERS")) leftoversFile = file;
  unsetenv("PELORIN_FENCE_LEFTOVERS");

  const char* tmp = std::getenv("TMPDIR");
  const fs::path temp = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  removeStaleFolders(temp);
  std::string pattern = (temp / (kFolderPrefix + std::to_string(getpid()) + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) fail("cannot make a folder in " + temp.string() + ": " + errorText());
  const fs::path root = pattern;
  try {
    fenceEnvironment(root);
  } catch (const std::exception& error) {
    fail(error.what());
  }

  const pid_t child = fork();
  if (child < 0) fail("fork: " + errorText());
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "test fence: cannot run %s: %s\n", argv[1], errorText().c_str());
    _exit(127);
  }

  // Waits for the program, passing on the signals meant for it; a program
  // that ignores them is killed after a grace period.
  int status = 0;
  bool ended = false;
  std::chrono::steady_clock::time_point killAt = std::chrono::steady_clock::time_point::max();
  while (!ended) {
    timespec wait{0, 200'000'000};
    const int signal = sigtimedwait(&handled, nullptr, &wait);
    if (signal > 0 && signal != SIGCHLD) {
      kill(child, signal);
      if (killAt == std::chrono::steady_clock::time_point::max())
        killAt = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    }
    if (std::chrono::steady_clock::now() >= killAt) kill(child, SIGKILL);
    int any = 0;
    for (pid_t pid; (pid = waitpid(-1, &any, WNOHANG)) > 0;) {
      if (pid == child) {
        status = any;
        ended = true;
      }
    }
  }

  reapLeftovers(test, leftoversFile.empty() ? nullptr : leftoversFile.c_str());
  std::error_code ignored;
  fs::remove_all(root, ignored);

  if (WIFSIGNALED(status)) {
    // Same end as the program's, without a core file of ours.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    std::signal(WTERMSIG(status), SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, WTERMSIG(status));
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}
