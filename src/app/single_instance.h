#pragma once
// One copy per user: the first copy listens on a local socket in
// $XDG_RUNTIME_DIR (owner-only), named by the application identity; a later
// copy connects, sends the fixed activation request and leaves. Another
// local program cannot wedge it: a connection is dropped kSilenceLimit after
// it was accepted, at most kMaxConnections are served at once (further ones
// wait in the kernel's queue, with what they sent, until a place frees), and
// the socket keeps listening through a shortage of descriptors.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/main_queue.h"

namespace pelorin::app {

class SingleInstance final {
 public:
  // The only request there is; anything else is dropped.
  static constexpr char kRequest[] = "orvanta:activate\n";
  static constexpr base::Duration kSilenceLimit = std::chrono::seconds(2);
  static constexpr std::size_t kMaxConnections = 64;
  // Waited for the lock another copy holds, and for accepting again after a
  // shortage of descriptors.
  static constexpr base::Duration kLockLimit = std::chrono::seconds(2);
  static constexpr base::Duration kAcceptPause = std::chrono::milliseconds(100);

  enum class Claim {
    kFirst,         // we listen; another copy's request calls onActivate
    kOtherRunning,  // the request went to the running copy: exit 0
    kSkipped,       // no usable runtime folder, lock or socket (logged)
  };

  // `runtimeDir` empty: skipped. `identity`: "orvanta" or "orvanta-lab".
  // Runs on `queue`, which must outlive this.
  SingleInstance(base::MainQueue& queue, std::string runtimeDir, std::string identity,
                 std::function<void()> onActivate);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Claim claim();
  // Stops answering, so a copy started from now on runs normally.
  void close();
  std::string socketPath() const;
  bool listening() const { return listenFd_ >= 0; }

 private:
  struct Connection {
    int fd;
    base::MainQueue::WatchId watch;
    base::MainQueue::TimerId deadline;
    std::string received;
  };
  bool listen();
  void stopListening();
  void acceptAll();
  void read(int fd);
  void drop(int fd);
  void resumeAccepting();

  base::MainQueue& queue_;
  std::string runtimeDir_;
  std::string identity_;
  std::function<void()> onActivate_;
  int listenFd_ = -1;
  base::MainQueue::WatchId listenWatch_ = 0;
  base::MainQueue::TimerId acceptPause_ = 0;
  // Every place is taken: accepting waits for a connection to end.
  bool waitingForRoom_ = false;
  std::map<int, Connection> connections_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace pelorin::app
