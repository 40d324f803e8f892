/*
 * Runs short-lived child processes to learn what a fresh launch would be allowed, and to start the
 * program again after it ends. A probe goes from posix_spawn to a watch on a process descriptor
 * and a time limit; whichever fires first goes through finish, which reaps the child and answers.
 * The relauncher instead leaves a shell blocked on a pipe that closes when this process exits.
 */
#include "app/screen_access.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

extern char** environ;

namespace pelorin::app {

bool hasLaunchOption(const std::vector<std::string>& arguments, const std::string& option) {
  return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

int answerProbe(const std::function<bool()>& preflight) { return preflight() ? 0 : 1; }

std::string ownExecutable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

// Held by children_ and by both callbacks; being in children_ means the answer is still owed.
struct AccessProbe::Child {
  pid_t pid = -1;
  int pidFd = -1;
  base::MainQueue::WatchId watch = 0;
  base::MainQueue::TimerId limit = 0;
  std::function<void(bool)> answer;
};

AccessProbe::AccessProbe(base::MainQueue& queue, std::string executable)
    : queue_(queue), executable_(std::move(executable)) {}

// Children still running here never get their answer called. The queue must still exist, and its
// callbacks go first because they capture this.
AccessProbe::~AccessProbe() {
  for (auto& child : children_) {
    queue_.unwatch(child->watch);
    queue_.cancel(child->limit);
    ::kill(child->pid, SIGKILL);
    ::waitpid(child->pid, nullptr, 0);
    ::close(child->pidFd);
  }
}

void AccessProbe::grantedForNextLaunch(std::function<void(bool)> answer) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string option = kProbeOption;
  char* argv[] = {executable_.data(), option.data(), nullptr};
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, executable_.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int pidFd = failed ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (failed || pidFd < 0) {
    if (!failed) ::waitpid(pid, nullptr, 0);
    // Posted rather than called, so the answer does not run inside this call.
    queue_.post([answer = std::move(answer)] { answer(false); });
    return;
  }
  auto child = std::make_shared<Child>();
  child->pid = pid;
  child->pidFd = pidFd;
  child->answer = std::move(answer);
  children_.push_back(child);
  // The process descriptor turns readable when the child has ended.
  child->watch = queue_.watch(pidFd, base::MainQueue::kReadable, [this, child](unsigned) { finish(child, false); });
  child->limit = queue_.postAfter(kLimit, [this, child] { finish(child, true); });
}

void AccessProbe::finish(const std::shared_ptr<Child>& child, bool timedOut) {
  auto it = std::find(children_.begin(), children_.end(), child);
  // The exit and the limit can both call in; the second finds the child gone, so the answer is
  // given once.
  if (it == children_.end()) return;
  children_.erase(it);
  queue_.unwatch(child->watch);
  queue_.cancel(child->limit);
  if (timedOut) ::kill(child->pid, SIGKILL);
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(child->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  ::close(child->pidFd);
  // The check on reaped matters: after a failed waitpid, status is still 0, which would read as
  // exit code 0.
  const bool granted = !timedOut && reaped == child->pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  child->answer(granted);
}

bool spawnRelauncher(const std::string& executable) {
  if (executable.empty()) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // The shell gets the read end as descriptor 3; the write end stays ours
  // alone (close-on-exec), so the read sees its end when we have exited.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own takes the shell off our controlling terminal, so that terminal's hang-up
  // does not reach it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string shell = "/bin/sh", dashC = "-c";
  // The executable arrives as $0 and is only ever expanded quoted.
  std::string script = "read -r _ <&3; exec 3<&-; exec \"$0\"";
  std::string target = executable;
  char* argv[] = {shell.data(), dashC.data(), script.data(), target.data(), nullptr};
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[0]);
  // The write end stays open until exit on purpose.
  if (failed) ::close(fds[1]);
  // True says only that the shell started; whether the executable then runs is not known here.
  return !failed;
}

}  // namespace pelorin::app

#include "app/orderly_quit.h"

namespace pelorin::app {

void relaunch(OrderlyQuit& quit, const std::string& executable) {
  // Must come before quit: the shell waits on a pipe end that this process holds until it exits.
  spawnRelauncher(executable);
  quit.quit();
}

}  // namespace pelorin::app
