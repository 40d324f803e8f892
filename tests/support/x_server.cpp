/*
 * Starts an X server as a child process and learns from a pipe which display number it chose. A
 * public factory builds the command line, the start is tried at most twice, and each try has an
 * object and folder of its own. A positive PID together with a display name means the server is
 * up; a failed start leaves a reason instead. The destructor ends and reaps the child.
 */
#include "support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/rig_report.h"
#include "support/tree_paths.h"

namespace pelorin::testing {

namespace {

using namespace std::chrono_literals;

// A server that has not given its display number by then is stuck.
constexpr auto kStartLimit = 60s;

}  // namespace

std::unique_ptr<TestXServer> TestXServer::xorg(const std::string& config) {
  return startTwice("Xorg", [config](const TempDir& dir) {
    return std::vector<std::string>{"Xorg", "-config", sourcePath(config), "-noreset", "-nolisten", "tcp",
                                    "-logfile", (dir / "xorg.log").string(), "-novtswitch", "-sharevts"};
  });
}

std::unique_ptr<TestXServer> TestXServer::xorgDummy() { return xorg("tests/support/xorg-dummy.conf"); }

std::unique_ptr<TestXServer> TestXServer::xorgLaptop() { return xorg("tests/support/xorg-laptop.conf"); }

std::unique_ptr<TestXServer> TestXServer::xvfb(int width, int height) {
  return startTwice("Xvfb", [&](const TempDir&) {
    return std::vector<std::string>{
        "Xvfb", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "-noreset", "-nolisten",
        "tcp"};
  });
}

// A server that did not come up has told why, with its logs; the test does
// not fail for it while a second one comes up.
std::unique_ptr<TestXServer> TestXServer::startTwice(
    const std::string& name, const std::function<std::vector<std::string>(const TempDir&)>& command) {
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<TestXServer> server(new TestXServer);
  server->start(command(server->dir_));
  if (server->running()) return server;
  // Copied now, because the reset below destroys the first object along with its reason.
  const std::string first = server->failure_;
  std::fprintf(stderr, "The test's %s did not come up (%s): starting it once more.\n", name.c_str(), first.c_str());
  server.reset(new TestXServer);
  server->start(command(server->dir_));
  if (server->running()) {
    std::fprintf(stderr, "The test's %s came up at its second start.\n", name.c_str());
  } else {
    server->failure_ = name + " did not come up twice: " + first + "; then " + server->failure_;
  }
  // After two failures this is still an object, not null, so callers have to ask running().
  return server;
}

// argv without -displayfd: the server writes its display number to a pipe.
void TestXServer::start(std::vector<std::string> argv) {
  int fds[2];
  // Close-on-exec keeps the pipe out of other programs the test starts; a stray copy of the write
  // end would hide the server's end from the reader.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  // Goes right behind the program's name, as in "Xvfb -displayfd 5 -screen 0 …".
  argv.insert(argv.begin() + 1, {"-displayfd", std::to_string(fds[1])});
  rigNote(dir_.path(), "starting " + argv[0]);
  const std::string output = (dir_ / "server.log").string();
  pid_ = fork();
  if (pid_ == 0) {
    // Linux sends this signal when the thread that forked ends, so that thread has to live as long
    // as the server is needed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    fcntl(fds[1], F_SETFD, 0);  // the server writes its display number here
    int null = open("/dev/null", O_RDWR);
    int log = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Leaves without running the exit handlers copied from the test process.
    _exit(127);
  }
  // With the parent's copy closed, the pipe reports its end once the server's side is gone.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    failure_ = "fork failed";
    return;
  }
  // Waits for the number or the server's end; a busy machine takes well
  // under a second.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  std::string number;
  bool late = false;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      late = true;
      break;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child is reaped and its PID may be reused, so nothing may signal it from here on.
      pid_ = 0;
      break;
    }
    // Waking at least every 200 ms lets the loop look at the deadline and at the child again.
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) < 0 && errno != EINTR) break;
    if (p.revents & POLLIN) {
      char buffer[32];
      ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      // The number may come in pieces: "1" and then "2\n" make 12, and the newline marks it
      // complete.
      number.append(buffer, n);
      if (number.find('\n') != std::string::npos) break;
    } else if (p.revents & (POLLHUP | POLLERR)) {
      break;
    }
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  if (number.empty()) {
    failure_ = argv[0] + (late ? " gave no display number within 60 s" : " gave no display number");
    std::vector<std::pair<std::string, pid_t>> running;
    if (pid_ > 0) running.emplace_back(argv[0], pid_);
    // Reported before the kill, while a stuck server still exists to be looked at.
    reportRigFailure("The test's " + argv[0], failure_, dir_, running, argv[0]);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
    return;
  }
  rigNote(dir_.path(), argv[0] + " is up on :" + number);
  display_ = ":" + number;
}

TestXServer::~TestXServer() {
  // This guard matters: kill() with -1 would signal every process the user may signal, and with 0
  // the test's own process group.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // The check itself reaps the server, so success needs no further wait. SIGKILL cannot be
  // ignored, which lets the blocking wait below finish.
  if (waitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5))) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace pelorin::testing
