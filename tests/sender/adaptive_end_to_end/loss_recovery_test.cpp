// The whole adaptation loop over real UDP: the app-side sender streams
// synthetic H.264 frames to the receiver simulator, its one-second telemetry
// is decoded and fed to the adaptive control, and the test applies each
// decision as the session model does (bit rate to the frame sizes, frame rate
// to the frame interval, extra delay to the native session). The simulator
// drops packets on a script; the sender retransmits them on its NACKs. The
// session, the simulator and the frames share one virtual clock, which moves
// a frame interval at a time once the two sides have traded every datagram
// due: what the governor sees never depends on how busy the machine is.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/defaults.h"
#include "base/virtual_main_queue.h"
#include "capture/video_quality.h"
#include "decision_trace.h"
#include "sender/native/native_sender.h"
#include "sender/native_sender.h"
#include "sender/native/streaming/testing/fake_clock.h"
#include "support/cast_receiver_simulator.h"
#include "support/session_exchange.h"

namespace pelorin::testing {
namespace {

using namespace std::chrono_literals;
using pelo::streaming::FakeClock;

constexpr char kWebrtc[] = "urn:x-cast:com.google.cast.webrtc";
// Lost video packets under loss: at the lowest rate of hd720 that is still
// well over the 15 retransmissions a second that a calm link may have.
constexpr int kLossPercent = 25;

// Keeps the raw telemetry texts, as the performance journal would.
class RawJournal final : public TelemetryJournal {
 public:
  void beginSession(bool) override {}
  void record(const std::string& json) override {
    std::lock_guard guard(mutex_);
    lines_.push_back(json);
  }
  std::vector<std::string> lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A packet's fate under loss: about `percent` of first arrivals are lost, by
// a hash of its identity so that a run is repeatable.
bool lost(const CastReceiverSimulator::PacketInfo& packet, int percent) {
  std::uint32_t x = static_cast<std::uint32_t>(packet.frameId) * 2654435761u ^ packet.packetId * 40503u;
  x ^= x >> 15;
  x *= 2246822519u;
  x ^= x >> 13;
  return packet.streamIndex == 0 && static_cast<int>(x % 100) < percent;
}

// Bytes of one frame at a bit rate and frame rate.
std::size_t frameSize(std::int64_t bitRate, std::int64_t frameRate) {
  return static_cast<std::size_t>(bitRate / 8 / std::max<std::int64_t>(frameRate, 1));
}

// The capture's host clock, on the virtual clock: microseconds.
std::int64_t virtualHostNow() { return FakeClock::now().time_since_epoch().count(); }

// One reactive session of the hd720 preset, wired like the session model
// wires it: the control is made first, its offered delay goes to `start`, its
// extra delay is set right after, and `negotiated` follows the ANSWER.
class AdaptiveSession {
 public:
  AdaptiveSession()
      : quality_(*VideoQuality::fromRawValue("hd720")),
        stream_(CastPriority::reactive, quality_.bitRate, 200, std::nullopt, 1, false, false),
        bitRate_(quality_.bitRate),
        frameRate_(quality_.frameRate) {
    FakeClock::Reset();
    receiver_.useClock(&pelo::testing::SimulatorNow);
    sender_ = NativeSender::create(queue_, defaults_, journal_, {});
    pelo::NativeSender::Options native;
    native.clock = &FakeClock::now;
    native.host_clock = &virtualHostNow;
    sender_->useNativeOptions(native);
    sender_->onMessage = [this](const std::string& destination, const std::string& space, const std::string& text) {
      if (space != kWebrtc) return;
      const std::string answer = receiver_.answerOffer(text, {.selectAudio = false});
      sender_->message(destination, space, answer);
    };
    sender_->onReady = [this] {
      if (auto negotiated = sender_->negotiated()) stream_.negotiated(negotiated->first, negotiated->second);
      ready_ = true;
    };
    sender_->onKeyframe = [this] { keyWanted_ = true; };  // sender thread
    sender_->onFailure = [this](const std::string& text, CastFailureDisposition) { failures_.push_back(text); };
    sender_->onTelemetry = [this](const SenderTelemetry& record) { observe(record); };
    sender_->start("127.0.0.1", "web-5", quality_, stream_.offeredDelay(), false, AudioCodec::opus);
    sender_->setExtraDelay(stream_.extraDelay());
    appliedExtraDelay_ = stream_.extraDelay();
  }

  ~AdaptiveSession() { sender_->teardown(); }

  // Steps the clock a frame interval at a time until `done`, or until
  // `limit` of virtual time has passed.
  bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto giveUp = FakeClock::now() + limit;
    while (!done() && failures_.empty()) {
      if (FakeClock::now() >= giveUp || !step()) return false;
    }
    return failures_.empty();
  }
  bool waitForRecords(std::size_t count, std::chrono::seconds limit) {
    return runUntil([&] { return trace_.size() >= count; }, limit);
  }

  void setLoss(int percent) {
    receiver_.dropFirstArrival([percent](const CastReceiverSimulator::PacketInfo& p) { return lost(p, percent); });
  }
  void setPhase(std::string phase) { phase_ = std::move(phase); }

  const std::vector<TraceStep>& trace() const { return trace_; }
  const AdaptiveStream& stream() const { return stream_; }
  const VideoQuality& quality() const { return quality_; }
  const std::vector<std::string>& failures() const { return failures_; }
  std::int64_t appliedExtraDelay() const { return appliedExtraDelay_; }
  std::vector<std::string> rawRecords() const { return journal_->lines(); }
  CastReceiverSimulator& receiver() { return receiver_; }
  bool ready() const { return ready_; }

 private:
  void observe(const SenderTelemetry& record) {
    TraceStep step = observeTraced(stream_, record, phase_);
    const AdaptiveStream::Decision& d = step.decision;
    if (d.bitRate) bitRate_ = *d.bitRate;
    if (d.frameRate) frameRate_ = *d.frameRate;
    if (d.extraDelay) {
      sender_->setExtraDelay(*d.extraDelay);
      appliedExtraDelay_ = *d.extraDelay;
    }
    if (d.playoutDelay) sender_->setPlayoutDelay(*d.playoutDelay);
    trace_.push_back(std::move(step));
  }

  // One frame interval: the capture and encoder hand over one Annex B access
  // unit of the size that the decided bit rate gives (a key frame first and
  // whenever the sender asks for one), the two sides trade what is due, and
  // the main queue delivers the callbacks.
  bool step() {
    pelo::NativeSender* session = sender_->nativeSession();
    if (!session) return false;
    FakeClock::Advance(std::chrono::microseconds(1'000'000 / std::max<std::int64_t>(frameRate_, 1)));
    if (ready_) {
      const bool key = count_ == 0 || keyWanted_.exchange(false);
      std::vector<std::uint8_t> frame(std::max<std::size_t>(frameSize(bitRate_, frameRate_), 16));
      frame[3] = 1;
      frame[4] = key ? 0x65 : 0x41;
      std::uint32_t x = ++count_;
      for (std::size_t i = 5; i < frame.size(); ++i) {
        x = x * 1103515245u + 12345u;
        frame[i] = static_cast<std::uint8_t>(x >> 16);
      }
      sender_->frame(frame, virtualHostNow(), key);
    }
    pelo::testing::ExchangeDatagrams(*session, traffic_, receiver_);
    queue_.runUntilIdle();
    // The answer the main queue just sent, and what follows from it.
    pelo::testing::ExchangeDatagrams(*session, traffic_, receiver_);
    queue_.runUntilIdle();
    return true;
  }

  pelo::testing::TrafficCounter traffic_;
  base::VirtualMainQueue queue_;
  base::MemoryDefaults defaults_;
  std::shared_ptr<RawJournal> journal_ = std::make_shared<RawJournal>();
  CastReceiverSimulator receiver_;
  VideoQuality quality_;
  AdaptiveStream stream_;
  std::shared_ptr<NativeSender> sender_;
  std::uint32_t count_ = 0;
  bool ready_ = false;
  std::atomic<bool> keyWanted_{false};
  std::int64_t bitRate_;
  std::int64_t frameRate_;
  std::int64_t appliedExtraDelay_ = 0;
  std::vector<std::string> failures_;
  std::string phase_ = "steady";
  std::vector<TraceStep> trace_;
};

// Bit-rate decisions in records [from, to) that went down (-1) or up (+1).
int moves(const std::vector<TraceStep>& trace, std::size_t from, std::size_t to, int direction) {
  int count = 0;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < to && i < trace.size(); ++i) {
    const auto& rate = trace[i].decision.bitRate;
    count += rate && (direction < 0 ? *rate < trace[i - 1].bitRate : *rate > trace[i - 1].bitRate);
  }
  return count;
}

// Loss lowers the bit rate by the governor's cuts; once the loss ends the
// rate climbs back to the maximum by its steps, and the frames on the wire
// follow the rate decided.
TEST(AdaptiveLossRecoveryTest, LossLowersTheBitRateAndRecoveryRaisesItAgain) {
  AdaptiveSession session;
  const std::int64_t maximum = session.quality().bitRate;
  const std::int64_t minimum = session.stream().governor().minimum;
  ASSERT_TRUE(session.runUntil([&] { return session.ready(); }, 20s)) << session.failures().size();

  // Warm-up: the first four records decide nothing. On a calm link the delay
  // then probes down to the shortest step, which takes the extra delay away.
  ASSERT_TRUE(session.waitForRecords(6, 30s));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(session.trace()[i].decision.empty()) << describe(session.trace());
  ASSERT_TRUE(session.runUntil([&] { return session.appliedExtraDelay() == 0 || session.trace().size() >= 12; }, 30s));

  session.setPhase("loss");
  session.setLoss(kLossPercent);
  const std::size_t lossStart = session.trace().size();
  // Two cuts, or the minimum.
  ASSERT_TRUE(session.runUntil(
      [&] {
        return moves(session.trace(), lossStart, session.trace().size(), -1) >= 2 ||
               session.stream().governor().current == minimum;
      },
      60s))
      << describe(session.trace());
  const std::int64_t lowest = session.stream().governor().current;

  session.setPhase("recovery");
  session.setLoss(0);
  const std::size_t recoveryStart = session.trace().size();
  ASSERT_TRUE(session.runUntil([&] { return session.stream().governor().current == maximum; }, 120s))
      << describe(session.trace());
  session.setPhase("after");
  ASSERT_TRUE(session.waitForRecords(session.trace().size() + 2, 30s));

  const std::vector<TraceStep>& trace = session.trace();
  SCOPED_TRACE(describe(trace));
  EXPECT_GE(moves(trace, lossStart, recoveryStart, -1), 1);
  EXPECT_LE(lowest, maximum * 7 / 10 * 7 / 10);
  // The loss was seen as retransmissions beyond the allowance.
  bool retransmitted = false;
  for (std::size_t i = lossStart + 1; i < recoveryStart; ++i) {
    retransmitted |= trace[i].record.retransmittedPackets - trace[i - 1].record.retransmittedPackets >
                     session.stream().health().retransmitAllowance;
  }
  EXPECT_TRUE(retransmitted);
  // Every change was a governor step, and the recovery climbed.
  EXPECT_EQ(bitRateStepBreaches(trace, maximum, minimum), std::vector<std::string>{});
  EXPECT_GE(moves(trace, recoveryStart, trace.size(), +1), 2);

  // The receiver got frames of the lowest rate's size, then of the full
  // rate's again; the native session holds the extra delay last decided.
  const auto frames = session.receiver().frames(0);
  const std::int64_t frameRate = session.quality().frameRate;
  auto small = std::find_if(frames.begin(), frames.end(),
                            [&](const auto& f) { return f.payload.size() == frameSize(lowest, frameRate); });
  ASSERT_NE(small, frames.end());
  EXPECT_NE(std::find_if(small, frames.end(),
                         [&](const auto& f) { return f.payload.size() == frameSize(maximum, frameRate); }),
            frames.end());
  std::size_t lastDelayChange = 0;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].decision.extraDelay) lastDelayChange = i;
  }
  if (lastDelayChange + 1 < trace.size()) {
    ASSERT_TRUE(trace.back().record.extraDelayTargetMilliseconds);
    EXPECT_EQ(*trace.back().record.extraDelayTargetMilliseconds, session.appliedExtraDelay());
  }
  EXPECT_TRUE(session.failures().empty());
}

// The recorded sessions that the replay test reads: set PELORIN_RECORD_DIR to
// the folder to write them to (tests/sender/data) and run with
// --gtest_also_run_disabled_tests.
void writeRecords(const AdaptiveSession& session, const std::string& name) {
  const char* folder = std::getenv("PELORIN_RECORD_DIR");
  ASSERT_NE(folder, nullptr);
  std::ofstream out(std::string(folder) + "/" + name);
  for (const std::string& line : session.rawRecords()) out << line << "\n";
  std::cout << describe(session.trace());
}

// Steady for 12 records, then loss for 16, then a clean link until the rate
// is back and 30 records more.
TEST(AdaptiveLossRecoveryTest, DISABLED_RecordLossAndRecovery) {
  AdaptiveSession session;
  ASSERT_TRUE(session.runUntil([&] { return session.ready(); }, 20s));
  ASSERT_TRUE(session.waitForRecords(12, 60s));
  session.setPhase("loss");
  session.setLoss(kLossPercent);
  ASSERT_TRUE(session.waitForRecords(28, 60s));
  session.setPhase("recovery");
  session.setLoss(0);
  ASSERT_TRUE(session.runUntil(
      [&] { return session.stream().governor().current == session.quality().bitRate; }, 120s));
  session.setPhase("after");
  ASSERT_TRUE(session.waitForRecords(session.trace().size() + 30, 60s));
  writeRecords(session, "telemetry_loss_recovery.jsonl");
}

// Steady for 12 records, then 60 records through a 3 Mbit/s bottleneck that
// queues up to 150 ms: a steady link below the maximum.
TEST(AdaptiveLossRecoveryTest, DISABLED_RecordCappedLink) {
  AdaptiveSession session;
  ASSERT_TRUE(session.runUntil([&] { return session.ready(); }, 20s));
  ASSERT_TRUE(session.waitForRecords(12, 60s));
  session.setPhase("capped");
  session.receiver().setCapacity(3'000'000, 150ms);
  ASSERT_TRUE(session.waitForRecords(72, 120s));
  writeRecords(session, "telemetry_capped_link.jsonl");
}

}  // namespace
}  // namespace pelorin::testing
