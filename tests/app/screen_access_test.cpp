// The access probe and the relaunch, with real child processes.
#include "app/screen_access.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/orderly_quit.h"
#include "base/virtual_main_queue.h"
#include "app/wait_helpers.h"
#include "support/temp_dir.h"
#include "support/tree_paths.h"

namespace pelorin::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;
using test::readFile;

// The stream is a temporary, so the file is closed when this statement ends; Linux refuses to
// execute a file that is still open for writing. The permissions add the execute bit, which a
// newly created file lacks.
void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

TEST(AccessProbe, AnswersFromTheChildsExitStatus) {
  testing::TempDir dir;
  // With one argument equal to the option the chain reaches exit 0; with none, "0 = 1" fails at
  // once and the script falls through to exit 3.
  writeScript(dir / "granted", "[ \"$#\" = 1 ] && [ \"$1\" = --probe-screen-access ] && exit 0\nexit 3\n");
  writeScript(dir / "chatty", "echo out; echo err >&2; exit 0\n");
  struct Case {
    std::string executable;
    bool granted;
  };
  const std::vector<Case> cases = {
      {(dir / "granted").string(), true},   // exactly the probe option, alone
      {(dir / "chatty").string(), true},    // output discarded
      {"/bin/false", false},
      {(dir / "missing").string(), false},  // cannot start
      {testing::buildPath("src/app/orvanta"), true},  // X11: capture is always permitted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    base::VirtualMainQueue queue;
    AccessProbe probe(queue, c.executable);
    // An optional keeps "no answer yet" apart from an answer of false.
    std::optional<bool> answer;
    probe.grantedForNextLaunch([&](bool granted) { answer = granted; });
    ASSERT_TRUE(queue.runUntil([&] { return answer.has_value(); }, 60s));
    EXPECT_EQ(*answer, c.granted);
  }
}

TEST(AccessProbe, AChildThatHangsIsKilledAndReapedAfterFiveSeconds) {
  testing::TempDir dir;
  // exec keeps the shell's process id, so the number written by $$ is also that of the sleeping
  // process. Without exec, sleep would be a separate child with another number.
  writeScript(dir / "hangs", "echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 600\n");
  base::VirtualMainQueue queue;
  AccessProbe probe(queue, (dir / "hangs").string());
  std::optional<bool> answer;
  probe.grantedForNextLaunch([&](bool granted) { answer = granted; });
  // The redirection creates the file before echo fills it, so the wait is for content rather than
  // existence.
  ASSERT_TRUE(eventually([&] { return !readFile(dir / "pid").empty(); }));
  const pid_t child = std::stoi(readFile(dir / "pid"));
  // Stops one millisecond short of the limit, so that the next step lands exactly on it and both
  // sides of the boundary are checked.
  queue.advance(AccessProbe::kLimit - 1ms);
  EXPECT_FALSE(answer.has_value());
  queue.advance(1ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer);
  // Killed and reaped: not even a zombie is left.
  EXPECT_EQ(::kill(child, 0), -1);
  // Signal 0 only tests for existence and would still succeed on a zombie; ESRCH rules out a
  // process that exists but may not be signalled.
  EXPECT_EQ(errno, ESRCH);
}

// Run in a child copy of this test program: relaunches the target, waits
// until its standard input ends, notes its exit in the log and exits.
TEST(RelaunchChild, RelaunchesThenExits) {
  const char* target = std::getenv("RELAUNCH_TARGET");
  // In an ordinary run of the suite the variable is unset and the test steps aside.
  if (!target) GTEST_SKIP() << "only run as the relaunching child";
  if (!spawnRelauncher(target)) ::_exit(2);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  // The temporary stream is closed within this statement; _exit would not flush one that was still
  // open.
  std::ofstream(std::getenv("RELAUNCH_LOG"), std::ios::app) << "exiting\n";
  ::_exit(0);
}

// The target sits in a folder whose name a shell would split or expand; it
// logs how many arguments it got, after the relaunching process's last line.
TEST(Relaunch, StartsTheTargetOnceAfterTheRelaunchingProcessHasExited) {
  testing::TempDir dir;
  // If a shell evaluated this name, the substitution would leave a file called pwned in its
  // working folder, which the last two checks look for.
  const fs::path folder = dir / "mon dossier $(touch pwned) 'x' \"y\"";
  fs::create_directories(folder);
  const fs::path log = dir / "log";
  const fs::path target = folder / "cible";
  writeScript(target, "cd \"$(dirname \"$RELAUNCH_LOG\")\"; echo \"started $#\" >> \"$RELAUNCH_LOG\"\n");

  int input[2];
  // Close-on-exec keeps the write end out of the child. If the child inherited it, its read would
  // never reach the end of input. The copy that dup2 puts on standard input does not carry the
  // flag.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  std::string self = ownExecutable(), filter = "--gtest_filter=RelaunchChild.*";
  std::string targetVariable = "RELAUNCH_TARGET=" + target.string(), logVariable = "RELAUNCH_LOG=" + log.string();
  std::string path = "PATH=/usr/bin:/bin";
  char* argv[] = {self.data(), filter.data(), nullptr};
  // This replaces the whole environment, so PATH has to be given for the scripts to find dirname.
  char* envp[] = {targetVariable.data(), logVariable.data(), path.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(input[1]);  // the child exits once it has relaunched
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The target is not a child of this process and cannot be waited for, so its log is polled.
  ASSERT_TRUE(eventually([&] { return readFile(log).find("started") != std::string::npos; }));
  // One comparison covers the order, a single start and an argument count of 0.
  EXPECT_EQ(readFile(log), "exiting\nstarted 0\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists(folder / "pwned"));
}

TEST(Relaunch, QuitsEvenWhenTheShellCannotStart) {
  base::VirtualMainQueue queue;
  // Reports completion at once, so the quit has no statistics to wait for.
  struct Flush final : StatisticsFlush {
    std::function<void()> flush(std::function<void()> done) override {
      done();
      return [] {};
    }
  } flush;
  // Counts exits instead of ending the test program.
  struct Shell final : QuitShell {
    int exits = 0;
    bool sheetOpen() const override { return false; }
    void dismissSheets() override {}
    void quitStarted() override {}
    void exit(int) override { ++exits; }
  } shell;
  OrderlyQuit quit(queue, flush, shell);
  relaunch(quit, "");
  queue.runUntilIdle();
  EXPECT_EQ(shell.exits, 1);
}

}  // namespace
}  // namespace pelorin::app
