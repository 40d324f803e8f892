// The activation socket of the running copy, as another local program sees
// it: the exact request, silent or hostile peers, a shortage of descriptors,
// runtime folders that are not private, and a lock someone else holds.
#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/virtual_main_queue.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelorin::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A local program connected to the socket, from the test's side.
class Peer {
 public:
  explicit Peer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  Peer(const Peer&) = delete;
  ~Peer() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // The other side closed: end of stream or reset.
  bool dropped() const {
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::permissions(runtime.path(), fs::perms::owner_all); }
  std::unique_ptr<SingleInstance> make(const std::string& identity = "orvanta") {
    return std::make_unique<SingleInstance>(queue, runtime.path().string(), identity, [this] { ++activations; });
  }
  bool runUntil(const std::function<bool()>& done) { return queue.runUntil(done, 10s); }

  testing::TempDir runtime;
  base::VirtualMainQueue queue;
  int activations = 0;
};

TEST_F(SingleInstanceTest, ActivatesOnlyOnTheExactRequest) {
  const std::string request = SingleInstance::kRequest;
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    int activations;
    bool droppedAtOnce;  // at the first wrong byte
  };
  const std::vector<Case> cases = {
      {"the request", {request}, 1, true},
      {"the request in pieces", {request.substr(0, 3), request.substr(3)}, 1, true},
      {"something else", {"orvanta:quit\n"}, 0, true},
      {"a prefix of it only", {request.substr(0, 5)}, 0, false},
      {"a long stream", {std::string(1 << 16, 'x')}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    activations = 0;
    auto first = make();
    ASSERT_EQ(first->claim(), SingleInstance::Claim::kFirst);
    EXPECT_EQ(fs::status(first->socketPath()).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    Peer peer(first->socketPath());
    ASSERT_TRUE(peer.connected());
    for (const auto& chunk : c.chunks) {
      peer.send(chunk);
      queue.runUntilIdle();
    }
    if (c.droppedAtOnce) {
      EXPECT_TRUE(runUntil([&] { return peer.dropped(); }));
    }
    queue.runUntilIdle();
    EXPECT_EQ(activations, c.activations);
    EXPECT_EQ(peer.dropped(), c.droppedAtOnce);
  }
}

// A copy that is quitting no longer answers: the next one starts normally.
TEST_F(SingleInstanceTest, ACopyThatClosedLetsTheNextOneClaim) {
  auto first = make();
  ASSERT_EQ(first->claim(), SingleInstance::Claim::kFirst);
  // Release and lab builds are apart.
  auto lab = make("orvanta-lab");
  EXPECT_EQ(lab->claim(), SingleInstance::Claim::kFirst);
  // A second copy reaches the first.
  auto second = make();
  EXPECT_EQ(second->claim(), SingleInstance::Claim::kOtherRunning);
  EXPECT_TRUE(runUntil([&] { return activations == 1; }));
  first->close();
  EXPECT_FALSE(fs::exists(first->socketPath()));
  auto next = make();
  EXPECT_EQ(next->claim(), SingleInstance::Claim::kFirst);
  SingleInstance skipped(queue, "", "orvanta", [] {});
  EXPECT_EQ(skipped.claim(), SingleInstance::Claim::kSkipped);
}

// Idle connections cannot hold the socket: each is dropped two seconds of the
// queue's clock after it was accepted. Beyond the cap a connection waits in
// the kernel's queue: a copy that writes its request only after the running
// copy had its turn, or a peer that trickles it in, is still heard.
TEST_F(SingleInstanceTest, SilentConnectionsTimeOutAndAreCapped) {
  auto first = make();
  ASSERT_EQ(first->claim(), SingleInstance::Claim::kFirst);
  std::vector<std::unique_ptr<Peer>> silent;
  for (std::size_t i = 0; i < SingleInstance::kMaxConnections; ++i) {
    silent.push_back(std::make_unique<Peer>(first->socketPath()));
    ASSERT_TRUE(silent.back()->connected());
    // Slow peers of the same user: a correct first byte keeps them served.
    silent.back()->send(std::string(SingleInstance::kRequest, 1));
  }
  queue.runUntilIdle();
  Peer late(first->socketPath());
  ASSERT_TRUE(late.connected());
  queue.runUntilIdle();
  late.send(SingleInstance::kRequest);
  auto second = make();
  EXPECT_EQ(second->claim(), SingleInstance::Claim::kOtherRunning);
  queue.runUntilIdle();
  EXPECT_EQ(activations, 0);
  EXPECT_FALSE(late.dropped());
  queue.advance(SingleInstance::kSilenceLimit - 1ms);
  for (auto& peer : silent) EXPECT_FALSE(peer->dropped());
  queue.advance(1ms);
  for (auto& peer : silent) EXPECT_TRUE(peer->dropped());
  EXPECT_TRUE(runUntil([&] { return activations == 2; }));
  EXPECT_TRUE(late.dropped());
  Peer later(first->socketPath());
  later.send(SingleInstance::kRequest);
  EXPECT_TRUE(runUntil([&] { return activations == 3; }));
}

// Running out of descriptors pauses accepting; the socket keeps listening and
// serves the waiting copy once descriptors are free again.
TEST_F(SingleInstanceTest, AShortageOfDescriptorsDoesNotCloseTheSocket) {
  auto first = make();
  ASSERT_EQ(first->claim(), SingleInstance::Claim::kFirst);
  // One request served first walks the same code once with descriptors to
  // spare (the sanitizers' runtime needs some on its first walk).
  Peer warm(first->socketPath());
  warm.send(SingleInstance::kRequest);
  ASSERT_TRUE(runUntil([&] { return activations == 1; }));
  activations = 0;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  Peer waiting(first->socketPath());
  ASSERT_TRUE(waiting.connected());
  waiting.send(SingleInstance::kRequest);
  // The lowest free descriptor becomes the limit: nothing more can be opened.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  queue.runUntilIdle();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(activations, 0);
  EXPECT_TRUE(first->listening());
  EXPECT_TRUE(fs::exists(first->socketPath()));
  queue.advance(SingleInstance::kAcceptPause);
  EXPECT_TRUE(runUntil([&] { return activations == 1; }));
}

// A runtime folder other users may enter, or that is not ours, is not used;
// a lock someone else holds delays the start a bounded time.
TEST_F(SingleInstanceTest, UnsafeRuntimeFoldersAndAHeldLockSkipIt) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"open to the group", [&] { fs::permissions(runtime.path(), fs::perms::owner_all | fs::perms::group_exec); }},
      {"open to all", [&] { fs::permissions(runtime.path(), fs::perms::all); }},
      {"another user's",
       [&] {
         if (::geteuid() == 0) { ASSERT_EQ(::chown(runtime.path().c_str(), 65534, 65534), 0); }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;
    c.prepare();
    testing::LogCapture log;
    EXPECT_EQ(make()->claim(), SingleInstance::Claim::kSkipped);
    EXPECT_TRUE(log.contains("XDG_RUNTIME_DIR is not a folder of this user closed to others"));
    EXPECT_FALSE(fs::exists(runtime / "orvanta.socket"));
    ASSERT_EQ(::chown(runtime.path().c_str(), ::geteuid(), ::getegid()), 0);
    fs::permissions(runtime.path(), fs::perms::owner_all);
  }

  int held = ::open((runtime / "orvanta.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  testing::LogCapture log;
  EXPECT_EQ(make()->claim(), SingleInstance::Claim::kSkipped);
  EXPECT_TRUE(log.contains("stays taken"));
  ::close(held);
  EXPECT_EQ(make()->claim(), SingleInstance::Claim::kFirst);
}

}  // namespace
}  // namespace pelorin::app
