#pragma once
// A native session and a receiver simulator wired together: the session's
// control messages go to the simulator and its ANSWER comes back.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "sender/native/native_sender.h"
#include "sender/native/pn_sender.h"
#include "sender/native/streaming/testing/fake_clock.h"
#include "support/cast_receiver_simulator.h"
#include "support/session_exchange.h"

namespace pelo::testing {

inline constexpr char kWebrtc[] = "urn:x-cast:com.google.cast.webrtc";
inline constexpr char kReceiverId[] = "web-5";

struct Call {
  std::int32_t kind;
  std::string a, b, message;
};

// What the application's callback saw, in order.
class Calls {
 public:
  static void Record(void* user, std::int32_t kind, const char* a, const char* b, const char* message) {
    auto* self = static_cast<Calls*>(user);
    std::lock_guard lock(self->mutex_);
    self->calls_.push_back({kind, a, b, message});
    self->changed_.notify_all();
  }
  // Waits (real time, bounded) until `predicate` holds for the calls so far.
  bool WaitUntil(const std::function<bool(const std::vector<Call>&)>& predicate,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return predicate(calls_); });
  }
  bool WaitForKind(std::int32_t kind, std::size_t count = 1) {
    return WaitUntil([&](const std::vector<Call>& calls) { return Count(calls, kind) >= count; });
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(std::int32_t kind) {
    std::lock_guard lock(mutex_);
    return Count(calls_, kind);
  }
  // The failure reports (kinds 3, 5, 6).
  std::vector<Call> failures() {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const Call& call : calls_) {
      if (call.kind == 3 || call.kind == 5 || call.kind == 6) out.push_back(call);
    }
    return out;
  }
  static std::size_t Count(const std::vector<Call>& calls, std::int32_t kind) {
    std::size_t n = 0;
    for (const Call& call : calls) n += call.kind == kind;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

struct SessionShape {
  std::int32_t width = 1280;
  std::int32_t height = 720;
  std::int32_t frame_rate = 30;
  std::int32_t bit_rate = 8'000'000;
  std::int32_t playout_delay_ms = 200;
  bool audio = true;
  bool opus = true;
  bool hevc = false;
};

inline SenderConfig ConfigFor(const SessionShape& shape, Calls& calls) {
  SenderConfig config;
  config.host = "127.0.0.1";
  config.sender_id = "sender-0";
  config.receiver_id = kReceiverId;
  config.width = shape.width;
  config.height = shape.height;
  config.frame_rate = shape.frame_rate;
  config.max_bit_rate = shape.bit_rate;
  config.playout_delay_ms = shape.playout_delay_ms;
  config.audio = shape.audio;
  config.video_codec = shape.hevc ? VideoCodec::kHevc : VideoCodec::kH264;
  config.audio_codec = shape.opus ? AudioCodec::kOpus : AudioCodec::kAac;
  config.user = &calls;
  config.callback = &Calls::Record;
  return config;
}

// The OFFER text the session sent (empty when none came).
inline std::string WaitForOffer(Calls& calls) {
  if (!calls.WaitForKind(0)) return {};
  for (const Call& call : calls.calls()) {
    if (call.kind == 0) return call.message;
  }
  return {};
}

// Runs `read` on the session's thread (where the media state lives) and
// returns its result.
template <typename Read>
auto OnSenderThread(NativeSender& session, Read read) {
  std::promise<decltype(read())> result;
  session.task_runner().PostTask([&] { result.set_value(read()); });
  return result.get_future().get();
}

// A JSON text the session sent (OFFER, telemetry record), parsed.
inline Json::Value ParseJson(const std::string& text) {
  Json::Value json;
  std::istringstream(text) >> json;
  return json;
}

// Deterministic pseudo-random payload of a frame.
inline std::vector<std::uint8_t> Payload(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return bytes;
}

// Hands a video frame to a session on the real clock and waits until the
// receiver has it and the session has read the acknowledgement the receiver
// sent for it. Until it has, the frame still counts in flight, and frames
// handed in faster than their time stamps advance would pass the in-flight
// limit and be dropped. `traffic` must have counted from before the session
// existed.
inline ::testing::AssertionResult SendFrameAndWaitForAcknowledgement(
    pn_sender* handle, pelorin::testing::CastReceiverSimulator& receiver, TrafficCounter& traffic,
    const std::vector<std::uint8_t>& bytes, std::int64_t pts, bool key) {
  const std::size_t before = receiver.frames(0).size();
  pn_sender_frame(handle, bytes.data(), bytes.size(), pts, key);
  if (!receiver.waitForFrames(0, before + 1)) return ::testing::AssertionFailure() << "frame at " << pts;
  // The acknowledgement left before the frame showed; the session handles a
  // datagram in the task that reads it, ahead of the next frame's task.
  if (!traffic.WaitForRead(receiver.datagramsSent())) {
    return ::testing::AssertionFailure() << "feedback after the frame at " << pts;
  }
  return ::testing::AssertionSuccess();
}

// Waits (real time, bounded) until `predicate` holds when run on the
// session's thread.
inline bool WaitOnSession(NativeSender& session, const std::function<bool()>& predicate,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (OnSenderThread(session, predicate)) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Moves the virtual clock forward in steps of at most `step`, running
// `exchange` after each.
inline void AdvanceInSteps(std::chrono::microseconds by, std::chrono::microseconds step,
                           const std::function<void()>& exchange) {
  while (by > std::chrono::microseconds(0)) {
    const auto now = std::min(step, by);
    streaming::FakeClock::Advance(now);
    by -= now;
    exchange();
  }
}

// A session on the virtual clock, negotiated with the simulator (or answered
// by `answer`), with the environment switches given. The simulator reads the
// same virtual clock, and the clock moves only once the two sides have traded
// every datagram due at the current instant (Exchange), so no outcome
// depends on how fast the machine runs the two threads.
class VirtualSession {
 public:
  using Environment = std::map<std::string, std::string>;

  explicit VirtualSession(const SessionShape& shape,
                          pelorin::testing::CastReceiverSimulator::AnswerOptions options = {},
                          std::function<void(const std::string&)> answer = nullptr,
                          Environment environment = {}) {
    streaming::FakeClock::Reset();
    receiver.useClock(&SimulatorNow);
    NativeSender::Options session_options;
    session_options.clock = &streaming::FakeClock::now;
    session_options.environment = [environment = std::move(environment)](const char* name) {
      auto it = environment.find(name);
      return it == environment.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
    };
    session = std::make_unique<NativeSender>(ConfigFor(shape, calls), session_options);
    offer = WaitForOffer(calls);
    if (answer) {
      answer(offer);
    } else {
      session->Message(kReceiverId, kWebrtc, receiver.answerOffer(offer, options));
    }
    Exchange();
  }
  ~VirtualSession() { session.reset(); }

  void Frame(std::size_t size, std::int64_t pts, bool key) {
    const auto bytes = Payload(size, static_cast<std::uint32_t>(pts));
    session->Frame(bytes, pts, key);
    Exchange();
  }
  void Audio(std::size_t size, std::int64_t pts) {
    const auto bytes = Payload(size, static_cast<std::uint32_t>(pts) ^ 0x5a5a5a5au);
    session->AudioFrame(bytes, pts);
    Exchange();
  }

  // Lets the session and the simulator trade datagrams until neither has
  // more to send at the current virtual instant: everything the session
  // sent is read and handled by the simulator, which then sends its feedback
  // due now, and everything that feedback holds is read and handled by the
  // session.
  void Exchange() { ExchangeDatagrams(*session, traffic, receiver); }

  // Moves the virtual clock forward in steps, exchanging after each.
  void Advance(std::chrono::microseconds by, std::chrono::microseconds step = std::chrono::milliseconds(10)) {
    AdvanceInSteps(by, step, [this] { Exchange(); });
  }

  TrafficCounter traffic;
  Calls calls;
  pelorin::testing::CastReceiverSimulator receiver;
  std::unique_ptr<NativeSender> session;
  std::string offer;
};

}  // namespace pelo::testing
