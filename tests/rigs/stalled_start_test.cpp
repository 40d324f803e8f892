// A rig whose first start hangs (a daemon stalled on a loaded machine): the
// test still gets its server or desktop, the output tells what happened, with
// the stalled start's logs and waits, and PELORIN_KEEP_DESKTOP=1 keeps them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wayland_desktop.h"
#include "support/x_server.h"

namespace pelorin::testing {
namespace {

namespace fs = std::filesystem;

// The copies the report names ("its folder is kept: /tmp/…"), which must
// hold the stalled start's log `log`; removed afterwards.
void expectKeptFolders(const std::string& report, const std::string& log) {
  const std::string kept = "its folder is kept: ";
  int copies = 0;
  for (auto at = report.find(kept); at != std::string::npos; at = report.find(kept, at + 1)) {
    const auto start = at + kept.size();
    const fs::path folder = report.substr(start, report.find('\n', start) - start);
    EXPECT_TRUE(folder.string().starts_with("/tmp/pelorin-kept-")) << folder;
    EXPECT_TRUE(fs::is_regular_file(folder / log)) << folder;
    EXPECT_TRUE(fs::is_regular_file(folder / "rig.log")) << folder;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    ++copies;
  }
  EXPECT_EQ(copies, 1) << report;
}

class StalledStartTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("PELORIN_KEEP_DESKTOP", "1", 1); }
  void TearDown() override { unsetenv("PELORIN_KEEP_DESKTOP"); }
};

// An Xvfb that never gives its display number the first time.
TEST_F(StalledStartTest, AnXServerThatHangsIsStartedAgain) {
  TempDir bin;
  const fs::path marker = bin / "started-once";
  std::ofstream(bin / "Xvfb") << "#!/bin/sh\n"
                              << "if [ ! -e " << marker.string() << " ]; then\n"
                              << "  touch " << marker.string() << "\n"
                              << "  echo 'hanging on purpose' >&2\n"
                              << "  exec sleep 3600\n"
                              << "fi\n"
                              << "exec /usr/bin/Xvfb \"$@\"\n";
  fs::permissions(bin / "Xvfb", fs::perms::owner_all);
  const std::string path = std::getenv("PATH");
  setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
  ::testing::internal::CaptureStderr();
  auto server = TestXServer::xvfb(640, 480);
  const std::string report = ::testing::internal::GetCapturedStderr();
  setenv("PATH", path.c_str(), 1);

  ASSERT_TRUE(server->running()) << server->failure() << report;
  EXPECT_EQ(runProcess({"env", "DISPLAY=" + server->display(), "xdpyinfo"}).exitCode, 0);
  EXPECT_NE(report.find("Xvfb did not come up: Xvfb gave no display number within 60 s"), std::string::npos) << report;
  EXPECT_NE(report.find("hanging on purpose"), std::string::npos) << report;
  EXPECT_NE(report.find("waits in"), std::string::npos) << report;
  EXPECT_NE(report.find("The test's Xvfb came up at its second start."), std::string::npos) << report;
  expectKeptFolders(report, "server.log");
}

// The compositor of the first desktop stops (SIGSTOP) as soon as it runs,
// the way mutter stalled on a loaded machine.
TEST_F(StalledStartTest, ADesktopWhoseCompositorStallsIsStartedAgain) {
  std::atomic<bool> stopped = false, done = false;
  std::thread stopper([&] {
    const std::string parent = std::to_string(getpid());
    while (!stopped && !done) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "mutter") continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos || line.compare(close + 4, parent.size() + 1, parent + " ") != 0) continue;
        kill(std::stoi(entry.path().filename().string()), SIGSTOP);
        stopped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ::testing::internal::CaptureStderr();
  std::string whyNot;
  auto desktop = WaylandDesktop::start(whyNot);
  const std::string report = ::testing::internal::GetCapturedStderr();
  done = true;
  stopper.join();

  ASSERT_TRUE(stopped);
  ASSERT_TRUE(desktop) << whyNot << report;
  EXPECT_FALSE(desktop->seedMonitorConsent().empty());
  EXPECT_NE(report.find("The test desktop did not come up: timed out waiting for mutter's screen-cast interface"),
            std::string::npos)
      << report;
  // Every log of the stalled desktop, and where its compositor waits.
  for (const char* log : {"---- dbus.log", "---- pipewire.log", "---- wireplumber.log", "---- permissions.log",
                          "---- mutter.log", "---- rig.log", "---- mutter (", "[T (stopped)]"}) {
    EXPECT_NE(report.find(log), std::string::npos) << log << "\n" << report;
  }
  EXPECT_NE(report.find("starting it once more"), std::string::npos) << report;
  EXPECT_NE(report.find("The test desktop came up at its second start."), std::string::npos) << report;
  expectKeptFolders(report, "mutter.log");
}

}  // namespace
}  // namespace pelorin::testing
