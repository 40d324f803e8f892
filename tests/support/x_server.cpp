#include "support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/tree_paths.h"

namespace pelorin::testing {

namespace {

std::string tail(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

}  // namespace

std::unique_ptr<TestXServer> TestXServer::xorg(const std::string& config) {
  std::unique_ptr<TestXServer> server(new TestXServer);
  std::string log = (server->dir_ / "xorg.log").string();
  server->start({"Xorg", "-config", sourcePath(config), "-noreset", "-nolisten", "tcp", "-logfile", log,
                "-novtswitch", "-sharevts"});
  if (!server->running()) server->failure_ += "; log:\n" + tail(log);
  return server;
}

std::unique_ptr<TestXServer> TestXServer::xorgDummy() { return xorg("tests/support/xorg-dummy.conf"); }

std::unique_ptr<TestXServer> TestXServer::xorgLaptop() { return xorg("tests/support/xorg-laptop.conf"); }

std::unique_ptr<TestXServer> TestXServer::xvfb(int width, int height) {
  std::unique_ptr<TestXServer> server(new TestXServer);
  server->start({"Xvfb", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "-noreset",
                "-nolisten", "tcp"});
  return server;
}

// argv without -displayfd: the server writes its display number to a pipe.
void TestXServer::start(std::vector<std::string> argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  argv.insert(argv.begin() + 1, {"-displayfd", std::to_string(fds[1])});
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    fcntl(fds[1], F_SETFD, 0);  // the server writes its display number here
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    failure_ = "fork failed";
    return;
  }
  // Waits for the number or the server's end, however long a busy machine
  // takes to start it; a server that hangs is the test's timeout to catch.
  std::string number;
  for (;;) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = 0;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) < 0 && errno != EINTR) break;
    if (p.revents & POLLIN) {
      char buffer[32];
      ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, n);
      if (number.find('\n') != std::string::npos) break;
    } else if (p.revents & (POLLHUP | POLLERR)) {
      break;
    }
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  if (number.empty()) {
    failure_ = argv[0] + " gave no display number";
    return;
  }
  display_ = ":" + number;
}

TestXServer::~TestXServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace pelorin::testing
