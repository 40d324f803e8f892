// The orvanta program itself, run offscreen with its own runtime and config
// folders: one copy per user, the probe, signals and the missing display.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/program_copy.h"
#include "app/wait_helpers.h"
#include "support/temp_dir.h"
#include "support/tree_paths.h"

namespace pelorin::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pelorin::testing::buildPath;
using test::Copy;
using test::eventually;
using test::readFile;

// Starts the built program as child processes in a temporary folder and judges each copy from
// outside: by its exit status, its log, its socket file and the pictures it leaves. SetUp makes
// the folders and the environment map, start() hands the current executable and environment to a
// new copy, and the tests then wait for lines in the copy's log. A test that wants another
// environment or executable therefore changes the member before it calls start(). Copies of one
// test meet at the socket in the runtime folder, so the order in which they start and end matters.
class OrvantaProcess : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path runtime = dir / "runtime";
  fs::path config = dir / "config";
  std::map<std::string, std::string> environment;
  fs::path executable = built();

  static fs::path built() { return testing::buildPath("src/app/orvanta"); }

  void SetUp() override {
    fs::create_directories(runtime);
    fs::create_directories(config);
    fs::permissions(runtime, fs::perms::owner_all);
    environment = {{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", runtime.string()},
                   {"XDG_CONFIG_HOME", config.string()}, {"HOME", dir.path().string()},
                   {"PELORIN_LOG_STDERR", "1"}, {"PATH", "/usr/bin:/bin"}};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment[name] = value;
    }
  }
  fs::path socket() const { return runtime / "orvanta.socket"; }
  std::unique_ptr<Copy> start(const std::string& name, std::vector<std::string> arguments = {}) {
    // The name picks the log file, so that "first" writes first.log; copies of one test need
    // different names to be told apart.
    return std::make_unique<Copy>(executable, arguments, environment, dir / (name + ".log"));
  }
  // Smoke runs write their pictures beside the executable: they get a copy
  // of their own, in a folder whose name has spaces.
  fs::path ownExecutable(const std::string& name = "mon dossier") {
    const fs::path folder = dir / name;
    fs::create_directories(folder);
    executable = folder / "orvanta";
    std::error_code error;
    // A hard link fails across file systems, and a full copy is made then. The name must be new
    // within the test: for an existing target the link fails and copy_file then throws.
    fs::create_hard_link(built(), executable, error);
    if (error) fs::copy_file(built(), executable);
    return folder;
  }
  std::string log(const std::string& name) const { return readFile(dir / (name + ".log")); }
  // Up and quitting in order on signals once its window is open.
  bool opened(const std::string& name) {
    return eventually([&] { return log(name).find("main window open") != std::string::npos; });
  }
  // A first copy, up and answering on its socket.
  std::unique_ptr<Copy> startFirst(const std::string& name = "first") {
    auto first = start(name);
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. A copy that never
    // opened is still returned and the test goes on.
    EXPECT_TRUE(opened(name)) << log(name);
    EXPECT_TRUE(fs::exists(socket()));
    return first;
  }
  static int terminate(Copy& copy) {
    ::kill(copy.pid(), SIGTERM);
    // -999 stands for a copy that gave no exit status. It matches neither 0 nor a negated signal
    // number such as -9, so the caller's comparison fails.
    return copy.waitForExit().value_or(-999);
  }
};

constexpr char kActivated[] = "activated by another copy";

TEST_F(OrvantaProcess, ASecondCopyRaisesTheFirstAndExitsWithZero) {
  auto first = startFirst();
  // No bit for group or others may remain after the mask: mode 0600 passes, 0660 leaves 0060 and
  // fails.
  EXPECT_EQ(fs::status(socket()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  auto second = start("second");
  EXPECT_EQ(second->waitForExit(), 0) << log("second");
  EXPECT_TRUE(eventually([&] { return log("first").find(kActivated) != std::string::npos; })) << log("first");
  // poll() is empty while the copy runs. An exit with 0 would count as true here, because the
  // optional then holds a value.
  EXPECT_FALSE(first->poll());
  EXPECT_EQ(terminate(*first), 0) << log("first");
  // A quitting copy takes its socket with it.
  EXPECT_FALSE(fs::exists(socket()));
}

// Smoke runs and probes never look for the running copy.
TEST_F(OrvantaProcess, SmokeCopiesAndProbesLeaveTheRunningCopyAlone) {
  auto first = startFirst();
  auto probe = start("probe", {"--lang=fr", "--probe-screen-access", "--ui-smoke-test"});
  EXPECT_EQ(probe->waitForExit(), 0) << log("probe");
  // The probe option wins over the smoke option given with it: neither a UI_SMOKE line nor any
  // other output may be in the log.
  EXPECT_EQ(log("probe"), "");
  ownExecutable();
  auto smoke = start("smoke", {"--ui-smoke-test"});
  // The smoke copy runs on its own and ends by itself.
  EXPECT_EQ(smoke->waitForExit(), 0) << log("smoke");
  EXPECT_NE(log("smoke").find("UI_SMOKE_OK state=permission windows=1\n"), std::string::npos) << log("smoke");
  EXPECT_EQ(log("first").find(kActivated), std::string::npos) << log("first");
  EXPECT_TRUE(fs::exists(socket()));
  EXPECT_EQ(terminate(*first), 0);
}

TEST_F(OrvantaProcess, ACrashedCopysSocketDoesNotStopTheNextOne) {
  auto crashed = startFirst();
  ::kill(crashed->pid(), SIGKILL);
  EXPECT_EQ(crashed->waitForExit(), -SIGKILL);
  // SIGKILL cannot be caught, so the copy has no chance to remove its socket. The leftover file is
  // the condition under test, hence ASSERT: without it the rest would prove nothing.
  ASSERT_TRUE(fs::exists(socket()));
  auto next = startFirst("next");
  // The socket file was there before the next copy started, so its existence says little about
  // that copy. A third one that exits with 0 and is noted in its log shows that it answers.
  auto third = start("third");
  EXPECT_EQ(third->waitForExit(), 0);
  EXPECT_TRUE(eventually([&] { return log("next").find(kActivated) != std::string::npos; }));
  EXPECT_EQ(terminate(*next), 0);
}

TEST_F(OrvantaProcess, TwoCopiesStartedTogetherLeaveOne) {
  auto a = start("a");
  auto b = start("b");
  ASSERT_TRUE(eventually([&] { return a->poll() || b->poll(); }));
  // Either copy may win the race, so the roles are read from which one has exited. An exit status
  // of 0 still selects its copy, as the test is for a value and not for a nonzero number.
  Copy& left = a->poll() ? *a : *b;
  Copy& stays = a->poll() ? *b : *a;
  EXPECT_EQ(left.poll(), 0);
  EXPECT_TRUE(opened(&stays == a.get() ? "a" : "b"));
  EXPECT_EQ(terminate(stays), 0);
}

TEST_F(OrvantaProcess, EverySignalOfTheQuitPathEndsWithZero) {
  // Each copy is gone before the next one starts; a copy still running would be raised and the new
  // one would exit. Status 0, and not -15 for SIGTERM, shows that the program handled the signal
  // itself.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const std::string name = "signal" + std::to_string(signal);
    auto copy = startFirst(name);
    ::kill(copy->pid(), signal);
    EXPECT_EQ(copy->waitForExit(), 0) << log(name);
  }
}

TEST_F(OrvantaProcess, WithoutARuntimeFolderCopiesRunSideBySide) {
  environment.erase("XDG_RUNTIME_DIR");
  auto a = start("a");
  auto b = start("b");
  EXPECT_TRUE(opened("a"));
  EXPECT_TRUE(opened("b"));
  EXPECT_EQ(terminate(*a), 0);
  EXPECT_EQ(terminate(*b), 0);
  EXPECT_NE(log("a").find("XDG_RUNTIME_DIR"), std::string::npos);
}

TEST_F(OrvantaProcess, WithoutADisplayItSaysSoInFrenchAndExitsWithOne) {
  struct Case {
    std::string display;
    std::string says;
  };
  // The second text has no-break spaces (U+00A0) inside the guillemets; ordinary spaces would not
  // match.
  for (const auto& c : std::vector<Case>{{"", "la variable DISPLAY est vide"},
                                          {":987", "ne peut pas joindre l’écran X11 «\u00a0:987\u00a0»"}}) {
    SCOPED_TRACE(c.display);
    environment.erase("QT_QPA_PLATFORM");
    environment["DISPLAY"] = c.display;
    auto copy = start("nodisplay" + c.display);
    EXPECT_EQ(copy->waitForExit(), 1);
    EXPECT_NE(log("nodisplay" + c.display).find(c.says), std::string::npos) << log("nodisplay" + c.display);
    EXPECT_FALSE(fs::exists(socket()));
  }
}

// Width and height from a PNG file's header; nothing when it is no PNG.
std::optional<std::pair<int, int>> pngSize(const fs::path& file) {
  const std::string bytes = readFile(file);
  // A PNG starts with an 8-byte signature, whose bytes 1 to 3 are the letters PNG, then the length
  // and type of the IHDR chunk. Width follows at byte 16 and height at byte 20, so 24 bytes are
  // the least needed.
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return std::nullopt;
  auto number = [&](std::size_t at) {
    int value = 0;
    // Most significant byte first: 00 00 03 AC gives 3 * 256 + 172 = 940. Without the unsigned
    // cast, AC could count as -84.
    for (std::size_t i = at; i < at + 4; ++i) value = value * 256 + static_cast<unsigned char>(bytes[i]);
    return value;
  };
  return std::pair{number(16), number(20)};
}

TEST_F(OrvantaProcess, SmokeRunsWriteTheirPicturesAndLineAndNoSettings) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
    std::pair<int, int> size;
    fs::path folder;
    std::unique_ptr<Copy> copy;
  };
  // Filled with push_back, since an initializer list copies its elements and the unique_ptr makes
  // Case movable but not copyable. The folder and copy members stay empty until the run is
  // started.
  std::vector<Case> cases;
  cases.push_back({{"--ui-smoke-test"}, "UI_SMOKE_OK state=permission windows=1", {940, 760}});
  cases.push_back({{"--ui-smoke-test", "--ui-smoke-state=live", "--ui-smoke-dark"}, "UI_SMOKE_OK state=live windows=1",
                   {940, 760}});
  cases.push_back({{"--ui-smoke-compact", "--ui-smoke-state=search", "--ui-smoke-test", "--ui-smoke-arrange"},
                   "UI_SMOKE_OK state=search windows=1",
                   {880, 700}});
  // Side by side, each beside its own executable: a smoke run waits two
  // seconds of real time before its pictures.
  auto name = [](const Case& c) { return "smoke" + std::to_string(c.size.first) + c.line.substr(15, 6); };
  // substr(15, 6) cuts te=per, te=liv and te=sea out of the three lines, which gives names such as
  // smoke940te=per. The width alone would not do, as two cases share 940.
  for (Case& c : cases) {
    c.folder = ownExecutable("mon dossier " + name(c));
    c.copy = start(name(c), c.arguments);
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.copy->waitForExit(), 0) << log(name(c));
    EXPECT_NE(log(name(c)).find(c.line + "\n"), std::string::npos) << log(name(c));
    EXPECT_EQ(pngSize(c.folder / "preview.png"), c.size);
    EXPECT_FALSE(fs::exists(c.folder / "preview-sheet.png")) << "no sheet is open";
  }
  // Nothing of the runs reached the settings folder, nor the other copies' socket.
  EXPECT_TRUE(fs::is_empty(config));
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(OrvantaProcess, SmokeSheetOptionsPictureTheirSheetAndLeaveTheSettingsAlone) {
  const fs::path kept = buildPath("smoke-pictures");
  fs::create_directories(kept);
  struct Run {
    std::string option;
    int width;
    fs::path folder;
    std::unique_ptr<Copy> copy;
  };
  std::vector<Run> runs;
  for (const auto& [option, width] : std::vector<std::pair<std::string, int>>{{"--ui-smoke-extended", 500},
                                                                                {"--ui-smoke-custom", 480},
                                                                                {"--ui-smoke-preferences", 500},
                                                                                {"--ui-smoke-guide", 540},
                                                                                {"--ui-smoke-consent", 540}}) {
    runs.push_back({option, width});
  }
  // Side by side, each beside its own executable: a smoke run waits two
  // seconds of real time before its pictures.
  for (Run& run : runs) {
    // Drops the 10 characters of --ui-smoke, so --ui-smoke-guide becomes sheet-guide. The loop
    // below must form the same name to find the log.
    const std::string name = "sheet" + run.option.substr(10);
    run.folder = ownExecutable("mon dossier " + name);
    run.copy = start(name, {"--ui-smoke-test", run.option});
  }
  for (Run& run : runs) {
    SCOPED_TRACE(run.option);
    const std::string name = "sheet" + run.option.substr(10);
    const fs::path picture = run.folder / "preview-sheet.png";
    EXPECT_EQ(run.copy->waitForExit(), 0) << log(name);
    EXPECT_NE(log(name).find("UI_SMOKE_OK state=permission"), std::string::npos) << log(name);
    EXPECT_EQ(pngSize(picture).value_or(std::pair{0, 0}).first, run.width);
    if (fs::exists(picture)) {
      fs::copy_file(picture, kept / ("process-" + name + ".png"), fs::copy_options::overwrite_existing);
    }
  }
  // No consent, no autostart entry, no settings file.
  EXPECT_TRUE(fs::is_empty(config));
}

TEST_F(OrvantaProcess, SmokeIconAndFailuresEndWithTheirLineAndStatus) {
  const fs::path folder = ownExecutable();
  // A folder that bears the picture's name makes the write fail later, whatever rights the user
  // has.
  fs::create_directories(folder / "blocked" / "preview.png");
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    int status;
    std::string line;
  };
  const fs::path icon = dir / "icône de test.png";
  for (const Case& c : std::vector<Case>{
           {"icon", {"--ui-smoke-test", "--ui-smoke-state=live", "--ui-smoke-icon=" + icon.string()}, 0,
            "UI_SMOKE_ICON_OK"},
           {"icon-unwritable", {"--ui-smoke-test", "--ui-smoke-icon=" + (dir / "missing/icon.png").string()}, 1,
            "UI_SMOKE_FAIL icon="},
       }) {
    SCOPED_TRACE(c.name);
    auto copy = start(c.name, c.arguments);
    EXPECT_EQ(copy->waitForExit(), c.status) << log(c.name);
    EXPECT_NE(log(c.name).find(c.line), std::string::npos) << log(c.name);
    // UI_SMOKE_ICON_OK does not contain UI_SMOKE_OK, so the successful icon run passes this check
    // too.
    EXPECT_EQ(log(c.name).find("UI_SMOKE_OK"), std::string::npos) << log(c.name);
  }
  EXPECT_EQ(pngSize(icon), (std::pair{1024, 1024}));
  EXPECT_FALSE(fs::exists(folder / "preview.png")) << "the icon path renders the icon alone";

  // A picture that cannot be written: the run says so and fails.
  fs::rename(folder / "orvanta", folder / "blocked" / "orvanta");
  // start() reads this member, so it has to follow the file to its new folder. The picture written
  // beside the executable then meets the folder named preview.png.
  executable = folder / "blocked" / "orvanta";
  auto blocked = start("blocked", {"--ui-smoke-test"});
  EXPECT_EQ(blocked->waitForExit(), 1) << log("blocked");
  EXPECT_NE(log("blocked").find("UI_SMOKE_FAIL preview.png not written\n"), std::string::npos) << log("blocked");
  EXPECT_EQ(log("blocked").find("UI_SMOKE_OK"), std::string::npos);
}

}  // namespace
}  // namespace pelorin::app
