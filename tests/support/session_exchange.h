#pragma once
// Stepping a native session on a virtual clock against the receiver
// simulator on loopback UDP: the clock may move only once the two sides have
// traded every datagram due at the current instant, so no outcome depends on
// how fast the machine runs the session's and the simulator's threads.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <span>

#include "sender/native/linux_udp_socket.h"
#include "sender/native/native_sender.h"
#include "sender/native/streaming/testing/fake_clock.h"
#include "support/cast_receiver_simulator.h"

namespace pelo::testing {

// Counts the datagrams the session's socket sent and read.
class TrafficCounter final : public LinuxUdpSocket::TrafficObserver {
 public:
  TrafficCounter() { LinuxUdpSocket::SetTrafficObserver(this); }
  ~TrafficCounter() override { LinuxUdpSocket::SetTrafficObserver(nullptr); }
  TrafficCounter(const TrafficCounter&) = delete;
  TrafficCounter& operator=(const TrafficCounter&) = delete;

  void OnDatagramSent(std::span<const std::uint8_t>) override {
    std::lock_guard lock(mutex_);
    ++sent_;
  }
  void OnDatagramRead() override {
    std::lock_guard lock(mutex_);
    ++read_;
    changed_.notify_all();
  }
  std::size_t sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Waits (real time, bounded) until `count` datagrams have been read.
  bool WaitForRead(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return read_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t sent_ = 0;
  std::size_t read_ = 0;
};

// Runs `task` on the session's thread and waits for it, letting a few rounds
// of follow-up tasks run first.
inline void Settle(NativeSender& session, int rounds = 6) {
  std::promise<void> done;
  std::function<void(int)> hop = [&](int left) {
    if (left == 0) {
      done.set_value();
      return;
    }
    session.task_runner().PostTask([&hop, left] { hop(left - 1); });
  };
  hop(rounds);
  done.get_future().wait();
}

// The simulator's clock: the sessions' virtual clock.
inline std::chrono::steady_clock::time_point SimulatorNow() {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(streaming::FakeClock::now().time_since_epoch()));
}

// Lets the session and the simulator trade datagrams until neither has more
// to send at the current virtual instant: everything the session sent is read
// and handled by the simulator, which then sends its feedback due now, and
// everything that feedback holds is read and handled by the session.
inline void ExchangeDatagrams(NativeSender& session, TrafficCounter& traffic,
                              pelorin::testing::CastReceiverSimulator& receiver) {
  for (int round = 0; round < 1000; ++round) {
    Settle(session);
    const std::size_t sent = traffic.sent();
    if (!receiver.waitForDatagrams(sent)) {
      ADD_FAILURE() << "the simulator never read datagram " << sent;
      return;
    }
    receiver.runDue();
    const std::size_t replies = receiver.datagramsSent();
    if (!traffic.WaitForRead(replies)) {
      ADD_FAILURE() << "the session never read datagram " << replies;
      return;
    }
    Settle(session);
    if (traffic.sent() == sent && receiver.datagramsSent() == replies) return;
  }
  ADD_FAILURE() << "the session and the simulator never fell quiet";
}

}  // namespace pelo::testing
