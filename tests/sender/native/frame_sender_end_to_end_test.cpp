// The frame sender on its own thread and a real UDP socket, against the
// receiver simulator (written from the wire formats, sharing no code with it).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "sender/native/sender_impl.h"
#include "sender/native/streaming/task_runner_impl.h"
#include "sender/native/thread_values.h"
#include "support/cast_receiver_simulator.h"

namespace pelo::streaming::cast {
namespace {

using namespace std::chrono_literals;

// The simulator learns the stream from this text, while the sender gets a SessionConfig filled in
// by hand. The SSRC, time base, playout delay, key and mask must therefore agree in both places,
// or the payloads would not decrypt.
const char* kOffer = R"({"type":"OFFER","seqNum":1,"offer":{"castMode":"mirroring","supportedStreams":[
  {"index":0,"type":"video_source","codecName":"h264","rtpProfile":"cast","rtpPayloadType":96,"ssrc":73412,
   "targetDelay":200,"timeBase":"1/90000","aesKey":"009e604a6e419cd6a010ed980eea3d8a",
   "aesIvMask":"f0e1d2c3b4a5968778695a4b3c2d1e0f","receiverRtcpEventLog":true,
   "maxFrameRate":"30/1","maxBitRate":5000000,"resolutions":[{"width":1280,"height":720}]}]}})";

// The counters are atomic because the sender's callbacks raise them on the runner's thread while
// the test thread polls them. A frame is reported as canceled here once it is acknowledged, too,
// so the count reaching the number of frames means that none is left in flight.
struct CountingObserver : Sender::Observer {
  void OnFrameCanceled(FrameId) override { ++canceled; }
  void OnPictureLost() override { ++pictures_lost; }
  void OnPacketsRetransmitted(int count) override { retransmitted += count; }
  std::atomic<int> canceled{0};
  std::atomic<int> pictures_lost{0};
  std::atomic<int> retransmitted{0};
};

// Waits (real time, bounded) for a condition that the peer's answers make true.
bool WaitFor(const std::function<bool()>& condition) {
  // 1000 rounds of 10 ms give about ten seconds; the check after the loop covers the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(FrameSenderEndToEnd, FramesArriveDecryptedAndLostPacketsAreResent) {
  pelorin::testing::CastReceiverSimulator receiver;
  ASSERT_FALSE(receiver.answerOffer(kOffer).empty());
  // Packet 1 of frames 3 and 7 is lost on its first trip.
  receiver.dropFirstArrival([](const pelorin::testing::CastReceiverSimulator::PacketInfo& p) {
    return p.streamIndex == 0 && (p.frameId == 3 || p.frameId == 7) && p.packetId == 1;
  });

  TaskRunnerImpl runner(&Clock::now);
  std::thread thread([&] { runner.RunUntilStopped(); });
  // Built, used and destroyed only in tasks on the runner's thread; the test thread never touches
  // what they point to.
  std::unique_ptr<Environment> environment;
  std::unique_ptr<SenderPacketRouter> router;
  std::unique_ptr<SenderImpl> sender;
  CountingObserver observer;
  std::atomic<int> refused{0};
  std::atomic<long> round_trip_us{0};

  // Posted ahead of the frame tasks, which dereference the sender without checking it.
  runner.PostTask([&] {
    IPEndpoint remote{IPAddress::LoopbackV4(), receiver.port()};
    pelo::receiver_endpoint = remote;
    environment = std::make_unique<Environment>(&Clock::now, runner,
                                                IPEndpoint{IPAddress::Any(IPAddress::Version::kV4), 0});
    environment->set_remote_endpoint(remote);
    router = std::make_unique<SenderPacketRouter>(*environment, 25'165'824);
    SessionConfig config;
    config.sender_ssrc = 73412;
    config.receiver_ssrc = 73413;
    config.rtp_timebase = 90000;
    config.channels = 1;
    config.target_playout_delay = 200ms;
    // Far longer than the 627 ms over which the frames are handed in, so waiting for resends does
    // not get a frame refused.
    config.max_in_flight_duration = 10s;
    config.stream_type = StreamType::kVideo;
    for (int i = 0; i < 16; ++i) {
      config.aes_secret_key[i] = static_cast<std::uint8_t>(i);
      // Gives F0, E1, D2 and so on down to 0F, the offer's aesIvMask.
      config.aes_iv_mask[i] = static_cast<std::uint8_t>(0xF0 - 0x0F * i);
    }
    sender = std::make_unique<SenderImpl>(*environment, *router, config, RtpPayloadType::kVideo);
    sender->SetObserver(&observer);
  });

  constexpr int kFrames = 20;
  std::vector<std::vector<std::uint8_t>> payloads(kFrames);
  std::mt19937 random(3);
  for (auto& p : payloads) {
    // 3000 to 5999 bytes take more than one datagram, so the packet 1 that the drop rule waits for
    // exists.
    p.resize(3000 + random() % 3000);
    for (auto& b : p) b = static_cast<std::uint8_t>(random());
  }
  for (int i = 0; i < kFrames; ++i) {
    // The index is captured by value because the loop has moved on when the task runs; the
    // payloads are captured by reference and must stay in place until then.
    runner.PostTaskWithDelay(
        [&, i] {
          EncodedFrame frame;
          frame.frame_id = i;
          frame.dependency = i % 10 == 0 ? FrameMetadata::Dependency::kKeyFrame
                                         : FrameMetadata::Dependency::kDependent;
          // Key frames 0 and 10 refer to themselves, the others to the frame before: 13 refers to
          // 12.
          frame.referenced_frame_id = i % 10 == 0 ? i : i - 1;
          // 90000 ticks per second at 30 frames per second make 3000 ticks a frame.
          frame.rtp_timestamp = 3000 * i;
          frame.reference_time = Clock::now();
          frame.data = payloads[i];
          if (sender->EnqueueFrame(frame) != Sender::OK) ++refused;
        },
        i * 33ms);
  }

  ASSERT_TRUE(receiver.waitForFrames(0, kFrames));
  const auto frames = receiver.frames(0);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  for (const auto& f : frames) {
    SCOPED_TRACE(f.frameId);
    // Must stop the test on failure, as the id indexes the payloads next.
    ASSERT_LT(f.frameId, static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(f.payload, payloads[f.frameId]);
    EXPECT_EQ(f.rtpTimestamp, 3000 * f.frameId);
    EXPECT_EQ(f.keyFrame, f.frameId % 10 == 0);
  }
  EXPECT_EQ(refused, 0);
  // Every frame is acknowledged, and the two lost packets were asked for
  // and sent again.
  EXPECT_TRUE(WaitFor([&] { return observer.canceled == kFrames; })) << observer.canceled;
  EXPECT_GE(observer.retransmitted, 2);
  EXPECT_GE(receiver.retransmittedPacketsReceived(), 2u);
  EXPECT_GE(receiver.senderReportsReceived(0), 1u);

  // With no key frame in flight a picture loss is passed on.
  receiver.sendPictureLossIndication();
  EXPECT_TRUE(WaitFor([&] { return observer.pictures_lost == 1; }));

  // Teardown runs on the thread that uses these objects, in reverse order of construction, since
  // the sender refers to the router and both refer to the environment. The round trip is read
  // before the sender goes, and the stop request comes last so that the runner's loop ends and the
  // join returns.
  runner.PostTask([&] {
    round_trip_us = static_cast<long>(sender->GetCurrentRoundTripTime().count());
    sender.reset();
    router.reset();
    environment.reset();
    runner.RequestStopSoon();
  });
  thread.join();
  EXPECT_GT(round_trip_us, 0);  // the receiver reports gave a round trip
}

}  // namespace
}  // namespace pelo::streaming::cast
