// The launcher every test runs through (tests/support/fence): these tests run
// inside it, and start it again on small shell programs.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/avahi_daemon.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tree_paths.h"

namespace pelorin::testing {
namespace {

namespace fs = std::filesystem;

// Checks the environment this process was given, then runs shell one-liners under
// pelorin_test_fence and looks at what outlives them. Those programs report through files in a
// scratch folder, writing process numbers and their HOME there for the tests to read back. An
// unset variable reads as an empty string, so a missing address fails its prefix check.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Whether a client could reach a unix socket at `path`.
bool connects(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // std::string::copy adds no terminator; the zeroed address and the limit of one byte less than
  // the array keep the path terminated.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool reached = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return reached;
}

// Signal 0 delivers nothing and only looks the process up. ESRCH is required because EPERM would
// mean that it exists, and a zombie still counts as there until it is reaped.
bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// A missing or empty file gives 0, which callers take as "not written yet".
pid_t readPid(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

TEST(TestFence, NoBusSoundServerDisplayOrFolderOfTheMachine) {
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"}) {
    const std::string address = variable(name);
    // The prefix is 10 characters long, so "unix:path=/tmp/bus" leaves "/tmp/bus" to connect to.
    ASSERT_TRUE(address.starts_with("unix:path=")) << name << "=" << address;
    EXPECT_FALSE(connects(address.substr(10))) << name;
  }
  const std::string pulse = variable("PULSE_SERVER");
  ASSERT_TRUE(pulse.starts_with("unix:")) << pulse;
  EXPECT_FALSE(connects(pulse.substr(5)));
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"})
    EXPECT_EQ(std::getenv(name), nullptr) << name;

  const fs::path home = variable("HOME");
  // getpwuid reads the user database and not HOME, so it still names the account's real folder.
  EXPECT_NE(home, fs::path(getpwuid(getuid())->pw_dir));
  EXPECT_TRUE(fs::is_empty(home / ".local/share"));
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    const fs::path folder = variable(name);
    EXPECT_TRUE(folder.string().starts_with(home.string() + "/")) << name << "=" << folder;
    EXPECT_TRUE(fs::is_directory(folder)) << name;
  }
  struct stat runtime {};
  ASSERT_EQ(stat(variable("XDG_RUNTIME_DIR").c_str(), &runtime), 0);
  EXPECT_EQ(runtime.st_mode & 0777, 0700u);
  EXPECT_EQ(runtime.st_uid, getuid());
  EXPECT_TRUE(fs::is_empty(variable("XDG_RUNTIME_DIR")));
  EXPECT_EQ(fs::path(variable("TMPDIR")).parent_path(), home.parent_path());
}

// The program's end is passed on; what it left running, even in a session of
// its own, and the private folders are gone once the launcher returns.
TEST(TestFence, PassesTheEndOnAndLeavesNothingBehind) {
  struct Case {
    const char* end;
    int exitCode;
  };
  for (const Case c : {Case{"exit 3", 3}, Case{"exit 0", 0}, Case{"kill -ABRT $$", -1}}) {
    TempDir scratch;
    const auto pidFile = scratch / "daemon.pid";
    const auto homeFile = scratch / "home";
    // In a shell without job control the background child leads no process group, so setsid
    // becomes the sleep without forking and $! is the number to look for afterwards.
    const std::string program = "setsid sleep 600 & echo $! > " + pidFile.string() + "; echo \"$HOME\" > " +
                                homeFile.string() + "; " + c.end;
    const auto result = runProcess({buildPath("pelorin_test_fence"), "sh", "-c", program});
    EXPECT_EQ(result.exitCode, c.exitCode) << c.end << result.errors;
    EXPECT_NE(result.errors.find("left running: "), std::string::npos) << result.errors;
    const pid_t daemon = readPid(pidFile);
    // Zero must stop the test here, as kill(0, 0) would ask about the caller's own process group.
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(gone(daemon)) << c.end;
    std::string home;
    std::ifstream(homeFile) >> home;
    ASSERT_FALSE(home.empty());
    EXPECT_FALSE(fs::exists(fs::path(home).parent_path())) << home;
  }
}

// ctest's end (or any SIGTERM) reaches the program and what it started.
TEST(TestFence, ATerminatedLauncherEndsTheProgramAndItsDaemons) {
  TempDir scratch;
  const auto pidFile = scratch / "daemon.pid";
  const auto programFile = scratch / "program.pid";
  // The final exec keeps the shell's number, so $$ in program.pid names the second sleep.
  BackgroundProcess fence({buildPath("pelorin_test_fence"), "sh", "-c",
                           "setsid sleep 600 & echo $! > " + pidFile.string() + "; echo $$ > " +
                               programFile.string() + "; exec sleep 600"},
                          scratch / "fence.log");
  ASSERT_TRUE(waitUntil([&] { return readPid(pidFile) > 0 && readPid(programFile) > 0; }));
  const pid_t daemon = readPid(pidFile);
  const pid_t program = readPid(programFile);
  fence.stop();
  EXPECT_TRUE(gone(program));
  EXPECT_TRUE(gone(daemon));
}

}  // namespace
}  // namespace pelorin::testing
