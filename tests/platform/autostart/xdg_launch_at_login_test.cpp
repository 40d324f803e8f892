// Launch at login through the user's autostart folder, read back by the
// desktop's own launcher (GLib's gio) where it matters.
#include "platform/autostart/xdg/xdg_launch_at_login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelorin::autostart {
namespace {

using namespace std::chrono_literals;

class XdgAutostart : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
  }
  void TearDown() override {
    if (saved) {
      ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  // A program at `path` that writes its arguments (one per line) to `record`.
  void makeRecorder(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << (temp / "ran").string() << "'\n";
    ::chmod(path.c_str(), 0755);
  }

  pelorin::testing::TempDir temp;
  std::optional<std::string> saved;
};

TEST_F(XdgAutostart, RegisteringWritesAnEntryTheDesktopLaunchesAndUnregisteringRemovesIt) {
  // The characters the launcher treats specially, in a folder and a name.
  // (GLib looks for a program whose path holds "%" without undoing the
  // doubled "%%" the format asks for, so that one is checked on the text.)
  const std::filesystem::path program = temp / "Mes apps $HOME `x` \"q\" \\ 'a'" / "orvanta lab";
  makeRecorder(program);
  XdgLaunchAtLogin login("app.pelorin.mac", [&] { return program; });
  EXPECT_EQ(login.status(), Status::notRegistered);
  ASSERT_EQ(login.registerApp(), std::nullopt);
  EXPECT_EQ(login.entryPath(), temp / "config" / "autostart" / "app.pelorin.mac.desktop");
  EXPECT_EQ(login.status(), Status::enabled);

  const auto launched = pelorin::testing::runProcess({"gio", "launch", login.entryPath().string()});
  ASSERT_EQ(launched.exitCode, 0) << launched.errors;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string ran;
  while (ran.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    std::ifstream record(temp / "ran");
    std::getline(record, ran);
  }
  EXPECT_EQ(ran, program.string()) << "the launcher runs exactly our program, with no argument";

  ASSERT_EQ(login.unregisterApp(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(login.entryPath()));
  EXPECT_EQ(login.status(), Status::notRegistered);
  EXPECT_EQ(login.unregisterApp(), std::nullopt) << "an absent entry is already unregistered";
}

TEST(XdgAutostartExec, QuotesThenEscapesEachSpecialCharacter) {
  EXPECT_EQ(XdgLaunchAtLogin::execArgument("/opt/a b/100% $x `y` \"z\" \\ 'q'"),
            R"("/opt/a b/100%% \\$x \\`y\\` \\"z\\" \\\\ 'q'")");
}

TEST_F(XdgAutostart, StatusReadsTheEntryAndOurProgram) {
  const std::filesystem::path program = temp / "orvanta";
  makeRecorder(program);
  XdgLaunchAtLogin login("app.pelorin.mac", [&] { return program; });
  std::filesystem::create_directories(login.entryPath().parent_path());
  std::ofstream(login.entryPath()) << "[Desktop Entry]\nType=Application\nExec=orvanta\nHidden = true\n";
  EXPECT_EQ(login.status(), Status::notRegistered) << "hidden by the user's desktop";
  std::ofstream(login.entryPath()) << "[Desktop Entry]\nType=Application\nExec=orvanta\n[Other]\nHidden=true\n";
  EXPECT_EQ(login.status(), Status::enabled) << "another group's key";
  XdgLaunchAtLogin lost("app.pelorin.mac", [] { return std::filesystem::path(); });
  EXPECT_EQ(lost.status(), Status::notFound);
  EXPECT_EQ(lost.registerApp(), "Orvanta ne trouve pas son propre programme");
}

TEST_F(XdgAutostart, AFolderThatCannotBeMadeOrAnEntryThatCannotBeWrittenIsAFrenchFailure) {
  const std::filesystem::path program = temp / "orvanta";
  makeRecorder(program);
  XdgLaunchAtLogin login("app.pelorin.mac", [&] { return program; });
  // A file where the folder should be (permissions would not stop root).
  std::filesystem::create_directories(temp / "config");
  std::ofstream(temp / "config" / "autostart") << "not a folder";
  // The system's English reason goes to the log, never into the French text.
  pelorin::testing::LogCapture log;
  auto failure = login.registerApp();
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "Le dossier " + (temp / "config" / "autostart").string() + " ne peut pas être créé");
  EXPECT_TRUE(log.contains(*failure + " (")) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(login.status(), Status::notRegistered);

  std::filesystem::remove(temp / "config" / "autostart");
  std::filesystem::create_directories(login.entryPath());  // a folder in the entry's place
  log.clear();
  failure = login.registerApp();
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "Le fichier " + login.entryPath().string() + " ne peut pas être écrit");
  EXPECT_TRUE(log.contains(*failure + " (")) << ::testing::PrintToString(log.lines());
  const auto removal = login.unregisterApp();
  ASSERT_TRUE(removal) << "a folder is not ours to remove";
  EXPECT_EQ(*removal, "Le fichier " + login.entryPath().string() + " ne peut pas être supprimé");
}

}  // namespace
}  // namespace pelorin::autostart
