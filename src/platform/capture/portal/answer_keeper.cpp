#include "platform/capture/portal/answer_keeper.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

namespace pelorin::platform {
namespace {

// The keeper runs in a child forked from a thread of a busy process: it
// calls nothing but system calls and its own code (no allocation, no lock).
bool holds(const unsigned char* bytes, std::size_t size, const char* needle, std::size_t length) {
  for (std::size_t at = 0; at + length <= size; ++at) {
    std::size_t i = 0;
    while (i < length && bytes[at + i] == static_cast<unsigned char>(needle[i])) ++i;
    if (i == length) return true;
  }
  return false;
}

std::int64_t nowMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Reads the bus and drops what it reads until the request's path (with its
// closing NUL, so no longer path matches) goes by: the only message naming
// it from now on is its Response. The stream is searched whole rather than
// message by message, so a message the caller's library had begun to read
// cannot put the search out of step.
[[noreturn]] void keep(int fd, const char* path, std::size_t pathLength, std::int64_t deadline,
                       unsigned char* buffer, std::size_t capacity) {
  std::size_t kept = 0;  // the tail of the last read, for a path cut in two
  for (;;) {
    const std::int64_t left = deadline - nowMilliseconds();
    if (left <= 0) _exit(0);
    pollfd watched{fd, POLLIN, 0};
    const int ready = poll(&watched, 1, static_cast<int>(left > 60'000 ? 60'000 : left));
    if (ready < 0 && errno != EINTR) _exit(0);
    if (ready <= 0) continue;
    const ssize_t got = read(fd, buffer + kept, capacity - kept);
    if (got == 0) _exit(0);  // the bus ended
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      _exit(0);
    }
    const std::size_t have = kept + static_cast<std::size_t>(got);
    if (holds(buffer, have, path, pathLength)) _exit(0);
    kept = have < pathLength ? have : pathLength - 1;
    for (std::size_t i = 0; i < kept; ++i) buffer[i] = buffer[have - kept + i];
  }
}

}  // namespace

bool keepRequestUntilAnswered(int busFd, const std::string& requestPath, std::chrono::milliseconds limit) {
  constexpr std::size_t kCapacity = 64 * 1024;
  if (busFd < 0 || requestPath.size() + 1 >= kCapacity) return false;
  // Everything the keeper uses is made before the fork.
  auto buffer = std::make_unique<unsigned char[]>(kCapacity);
  const char* path = requestPath.c_str();
  const std::size_t pathLength = requestPath.size() + 1;
  const std::int64_t deadline = nowMilliseconds() + limit.count();
  const pid_t first = fork();
  if (first < 0) return false;
  if (first == 0) {
    // A second fork, so the keeper is nobody's child to wait for.
    const pid_t keeper = fork();
    if (keeper != 0) _exit(keeper > 0 ? 0 : 1);
    setsid();
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) sigaction(signal, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Only the bus stays open: no display, lock or other connection of ours.
    if (busFd > 0) close_range(0, static_cast<unsigned>(busFd) - 1, 0);
    close_range(static_cast<unsigned>(busFd) + 1, ~0U, 0);
    keep(busFd, path, pathLength, deadline, buffer.get(), kCapacity);
  }
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace pelorin::platform
