#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "base/log.h"

namespace pelorin::app {
namespace {

using base::MainQueue;

constexpr std::size_t kRequestSize = sizeof(SingleInstance::kRequest) - 1;
// Copies and peers that wait for a place queue here; a copy whose connect
// finds it full retries until kSilenceLimit.
constexpr int kBacklog = 128;

// Held while one copy looks for another and takes the name, so two copies
// started together end with one listening and one activating it. Another
// user holding it (in a shared runtime folder) delays the start by at most
// kLockLimit.
class ClaimLock {
 public:
  explicit ClaimLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + SingleInstance::kLockLimit;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ClaimLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::optional<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Only a folder of this user that nobody else may enter keeps the socket
// and the lock out of other users' reach.
bool privateRuntimeFolder(const std::string& folder) {
  struct stat info{};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 077) == 0;
}

enum class Reached { yes, nobody, busy };

// Sends the request to the copy listening at `address`.
Reached sendRequest(const sockaddr_un& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Reached::busy;
  const auto deadline = std::chrono::steady_clock::now() + SingleInstance::kSilenceLimit;
  Reached reached = Reached::busy;
  while (true) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      reached = Reached::yes;
      break;
    }
    if (errno == ECONNREFUSED || errno == ENOENT) {
      reached = Reached::nobody;
      break;
    }
    // A full backlog: the running copy is busy, or someone floods it.
    if ((errno != EAGAIN && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reached == Reached::yes) {
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, 2000) != 1 || ::write(fd, SingleInstance::kRequest, kRequestSize) != ssize_t(kRequestSize)) {
      reached = Reached::busy;
    }
  }
  ::close(fd);
  return reached;
}

}  // namespace

SingleInstance::SingleInstance(base::MainQueue& queue, std::string runtimeDir, std::string identity,
                               std::function<void()> onActivate)
    : queue_(queue),
      runtimeDir_(std::move(runtimeDir)),
      identity_(std::move(identity)),
      onActivate_(std::move(onActivate)) {}

SingleInstance::~SingleInstance() { close(); }

std::string SingleInstance::socketPath() const { return runtimeDir_ + "/" + identity_ + ".socket"; }

SingleInstance::Claim SingleInstance::claim() {
  static std::atomic<bool> logged{false};
  if (runtimeDir_.empty()) {
    if (!logged.exchange(true)) base::log("single instance: no XDG_RUNTIME_DIR, several copies may run");
    return Claim::kSkipped;
  }
  if (!privateRuntimeFolder(runtimeDir_)) {
    base::log("single instance: XDG_RUNTIME_DIR is not a folder of this user closed to others, several copies may run");
    return Claim::kSkipped;
  }
  ClaimLock lock(runtimeDir_ + "/" + identity_ + ".lock");
  if (!lock.held()) {
    base::log("single instance: the lock file in the runtime folder cannot be opened or stays taken, several copies "
              "may run");
    return Claim::kSkipped;
  }
  const auto address = socketAddress(socketPath());
  if (!address) {
    base::log("single instance: the runtime folder's path is too long for a socket");
    return Claim::kSkipped;
  }
  switch (sendRequest(*address)) {
    case Reached::yes:
      return Claim::kOtherRunning;
    case Reached::busy:
      // Someone listens but does not take the request: leave the name alone.
      base::log("single instance: the running copy does not answer, this one runs beside it");
      return Claim::kSkipped;
    case Reached::nobody:
      break;
  }
  // Nobody answers: whatever is left there belongs to a copy that crashed.
  ::unlink(socketPath().c_str());
  if (!listen()) return Claim::kSkipped;
  return Claim::kFirst;
}

bool SingleInstance::listen() {
  const auto address = socketAddress(socketPath());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool ready = fd >= 0 && address;
  // The folder is closed to others already; the socket itself too.
  ready = ready && ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
          ::chmod(socketPath().c_str(), 0600) == 0 && ::listen(fd, kBacklog) == 0;
  if (!ready) {
    base::log(std::string("single instance: cannot listen: ") + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return false;
  }
  listenFd_ = fd;
  std::weak_ptr<int> alive = life_;
  listenWatch_ = queue_.watch(listenFd_, MainQueue::kReadable, [this, alive](unsigned events) {
    if (alive.expired()) return;
    if (events & MainQueue::kError) {
      // The socket itself failed: take the name again.
      base::log("single instance: the socket failed, listening again");
      stopListening();
      ::unlink(socketPath().c_str());
      listen();
      return;
    }
    acceptAll();
  });
  return true;
}

void SingleInstance::acceptAll() {
  while (listenFd_ >= 0) {
    if (connections_.size() >= kMaxConnections) {
      // A connection accepted now could only be read once, and a copy that
      // writes its request a moment after connecting would be lost. Left in
      // the kernel's queue it keeps what it sends until a place frees.
      waitingForRoom_ = true;
      queue_.updateWatch(listenWatch_, 0);
      return;
    }
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the listening socket stays, and
        // accepting resumes a moment later, once silent peers have gone.
        queue_.updateWatch(listenWatch_, 0);
        std::weak_ptr<int> alive = life_;
        acceptPause_ = queue_.postAfter(kAcceptPause, [this, alive] {
          if (alive.expired()) return;
          acceptPause_ = 0;
          if (listenFd_ >= 0) queue_.updateWatch(listenWatch_, MainQueue::kReadable);
        });
      }
      // EAGAIN: nothing more waits; a peer that left early is no error.
      return;
    }
    std::weak_ptr<int> alive = life_;
    Connection connection{fd, 0, 0, {}};
    connection.watch = queue_.watch(fd, MainQueue::kReadable, [this, alive, fd](unsigned) {
      if (!alive.expired()) read(fd);
    });
    connection.deadline = queue_.postAfter(kSilenceLimit, [this, alive, fd] {
      if (alive.expired()) return;
      if (auto it = connections_.find(fd); it != connections_.end()) it->second.deadline = 0;
      drop(fd);
    });
    connections_.emplace(fd, std::move(connection));
  }
}

void SingleInstance::read(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  std::string& received = it->second.received;
  // Never more than the request's length is read; a wrong byte ends it.
  char buffer[kRequestSize];
  ssize_t n = ::read(fd, buffer, kRequestSize - received.size());
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) return drop(fd);
  received.append(buffer, static_cast<std::size_t>(n));
  if (std::memcmp(received.data(), kRequest, received.size()) != 0) return drop(fd);
  if (received.size() < kRequestSize) return;
  drop(fd);
  if (onActivate_) onActivate_();
}

void SingleInstance::drop(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  queue_.unwatch(it->second.watch);
  if (it->second.deadline != 0) queue_.cancel(it->second.deadline);
  ::close(fd);
  connections_.erase(it);
  if (waitingForRoom_) resumeAccepting();
}

void SingleInstance::resumeAccepting() {
  waitingForRoom_ = false;
  // During a shortage of descriptors the pause's own timer resumes.
  if (listenFd_ < 0 || acceptPause_ != 0) return;
  queue_.updateWatch(listenWatch_, MainQueue::kReadable);
}

void SingleInstance::stopListening() {
  waitingForRoom_ = false;
  if (acceptPause_ != 0) queue_.cancel(acceptPause_);
  acceptPause_ = 0;
  if (listenWatch_ != 0) queue_.unwatch(listenWatch_);
  listenWatch_ = 0;
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void SingleInstance::close() {
  while (!connections_.empty()) drop(connections_.begin()->first);
  if (listenFd_ < 0) return;
  stopListening();
  ::unlink(socketPath().c_str());
}

}  // namespace pelorin::app
