/*
 * Runs whole sessions against the receiver simulator, from OFFER and ANSWER through delivery,
 * retransmission and time-outs to refusals. The first tests go through the C interface with a
 * fixture that answers the OFFER and trades datagrams after each hand-in; the later ones use
 * VirtualSession, where a callback that does nothing leaves the ANSWER to the test. Time moves
 * only when a test advances the clock, so limits can be checked from both sides. Outcomes are read
 * from the recorded calls: kind 0 is the OFFER, 1 the negotiation, 2 a key-frame request, 4
 * telemetry, and 3, 5 and 6 are failures.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <memory>
#include <sstream>

#include "sender/native/pn_sender_options.h"
#include "session_fixture.h"
#include "support/log_capture.h"

namespace pelo::testing {
namespace {

using pelorin::testing::CastReceiverSimulator;
using namespace std::chrono_literals;

// A session through the C interface, negotiated with the simulator, on the
// virtual clock both read: frames are handed in at their own pace on that
// clock, and the clock moves only once the two sides have traded every
// datagram due, so neither the in-flight limit nor the silence watchdog
// sees how busy the machine is.
class CSession {
 public:
  explicit CSession(const SessionShape& shape, CastReceiverSimulator::AnswerOptions options = {})
      : shape_(shape) {
    // The clock is reset before either side reads it. The simulator and the session must then
    // share it, or acknowledgements and time-outs would be measured on two different times.
    streaming::FakeClock::Reset();
    receiver.useClock(&SimulatorNow);
    NativeSender::Options session_options;
    session_options.clock = &streaming::FakeClock::now;
    handle = CreateSession("127.0.0.1", "sender-0", kReceiverId, shape.width, shape.height, shape.frame_rate,
                           shape.bit_rate, shape.playout_delay_ms, shape.audio, shape.opus, shape.hevc, &calls,
                           &Calls::Record, session_options);
    // The ANSWER is built from the OFFER's text, so the OFFER has to be recorded first. The
    // closing exchange lets both sides settle before a test begins.
    offer = WaitForOffer(calls);
    answer = receiver.answerOffer(offer, options);
    pn_sender_message(handle, kReceiverId, kWebrtc, answer.c_str());
    Exchange();
  }
  // Runs before the members are destroyed, so `calls`, which the session's callback writes to, and
  // the receiver are still there while the session ends.
  ~CSession() { pn_sender_destroy(handle); }

  void Exchange() { ExchangeDatagrams(*SessionOf(handle), traffic, receiver); }
  // Moves the clock in steps, trading after each: the sender sends in bursts
  // spread over time.
  void Advance(std::chrono::microseconds by, std::chrono::microseconds step = 5ms) {
    // A smaller step gives the sender more turns to send within the same time; one large jump
    // would trade datagrams only once, at its end.
    AdvanceInSteps(by, step, [this] { Exchange(); });
  }

  // Hands in a video frame and trades what it causes: the frame's packets,
  // the receiver's acknowledgement.
  void SendFrame(const std::vector<std::uint8_t>& bytes, std::int64_t pts, bool key) {
    pn_sender_frame(handle, bytes.data(), bytes.size(), pts, key);
    Exchange();
  }
  // The time stamp is in microseconds like the video's, and both streams of a test count from the
  // same start.
  void SendAudio(const std::vector<std::uint8_t>& bytes, std::int64_t pts) {
    pn_sender_audio(handle, bytes.data(), bytes.size(), pts);
    Exchange();
  }

  // Counts from before the session exists, so it sees every datagram read.
  TrafficCounter traffic;
  SessionShape shape_;
  Calls calls;
  CastReceiverSimulator receiver;
  pn_sender* handle = nullptr;
  std::string offer;
  std::string answer;
};

TEST(SessionEndToEndTest, OfferCarriesBothStreamsAndTheAnswerNegotiates) {
  CSession session(SessionShape{});
  ASSERT_TRUE(session.calls.WaitForKind(1));
  const std::vector<Call> calls = session.calls.calls();
  ASSERT_EQ(calls[0].kind, 0);
  EXPECT_EQ(calls[0].a, kReceiverId);
  EXPECT_EQ(calls[0].b, kWebrtc);
  const Json::Value offer = ParseJson(session.offer);
  EXPECT_EQ(offer["type"], "OFFER");
  EXPECT_EQ(offer["seqNum"], 1);
  EXPECT_EQ(offer["offer"]["castMode"], "mirroring");
  const Json::Value& streams = offer["offer"]["supportedStreams"];
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]["codecName"], "h264");
  EXPECT_EQ(streams[0]["maxFrameRate"], "30/1");
  EXPECT_EQ(streams[0]["maxBitRate"], 8'000'000);
  EXPECT_EQ(streams[0]["resolutions"][0]["width"], 1280);
  EXPECT_EQ(streams[1]["codecName"], "opus");
  EXPECT_EQ(streams[1]["bitRate"], 128000);
  // 32 hex digits are the 16 bytes of an AES-128 key.
  EXPECT_EQ(streams[0]["aesKey"].asString().size(), 32u);
  EXPECT_NE(streams[0]["aesKey"], streams[1]["aesKey"]);
  // Kind 1, then the key-frame request that starts the stream.
  ASSERT_TRUE(session.calls.WaitForKind(2));
  // Starting from -1 shows that both values were really written by the call.
  int32_t frame_rate = -1, bit_rate = -1;
  pn_sender_negotiated(session.handle, &frame_rate, &bit_rate);
  EXPECT_EQ(frame_rate, 30);
  EXPECT_EQ(bit_rate, 8'000'000);
  pn_receiver_limits limits{};
  EXPECT_TRUE(pn_sender_receiver_limits(session.handle, &limits));
  EXPECT_EQ(limits.max_width, 0);  // the simulator sent no constraints
  EXPECT_TRUE(session.calls.failures().empty());
}

// The size, rate and bit-rate limits are read from the constraints. The display's rate of
// 60000/1001, about 59.94, differs from the constraint's 60, so the check for 60.0 also shows
// which of the two is used.
TEST(SessionEndToEndTest, ReceiverLimitsComeFromTheAnswer) {
  CastReceiverSimulator::AnswerOptions options;
  options.constraintsJson =
      R"({"audio":{"maxSampleRate":48000,"maxChannels":2},"video":{"maxPixelsPerSecond":124416000,)"
      R"("maxDimensions":{"width":1920,"height":1080,"frameRate":"60"},"maxBitRate":6000000}})";
  options.displayJson = R"({"dimensions":{"width":1920,"height":1080,"frameRate":"60000/1001"}})";
  CSession session(SessionShape{}, options);
  ASSERT_TRUE(session.calls.WaitForKind(1));
  pn_receiver_limits limits{};
  ASSERT_TRUE(pn_sender_receiver_limits(session.handle, &limits));
  EXPECT_EQ(limits.max_width, 1920);
  EXPECT_EQ(limits.max_height, 1080);
  EXPECT_EQ(limits.max_frame_rate, 60.0);
  EXPECT_EQ(limits.max_pixels_per_second, 124416000.0);
  EXPECT_EQ(limits.max_bit_rate, 6'000'000);
  EXPECT_EQ(limits.display_width, 1920);
  EXPECT_EQ(limits.display_height, 1080);
  EXPECT_EQ(limits.reserved, 0);
  int32_t frame_rate = 0, bit_rate = 0;
  pn_sender_negotiated(session.handle, &frame_rate, &bit_rate);
  // The session offers 8,000,000 and the receiver allows 6,000,000; the lower one is negotiated.
  EXPECT_EQ(bit_rate, 6'000'000);
}

// Every frame arrives decrypted and byte-identical, in order, with its key
// flag and its RTP timestamp; audio packets too.
void ExpectFramesArriveIntact(CSession& session, int frames, std::size_t frame_size) {
  // The helper returns at the first failed ASSERT, so the loops below can index the received
  // frames by the sent ones.
  ASSERT_TRUE(session.calls.WaitForKind(1));
  const std::int64_t start = HostClockNow();
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::int64_t> pts;
  for (int i = 0; i < frames; ++i) {
    // Frames 0, 10, 20 and so on are key frames; the checks below use the same rule to find the
    // expected flag and reference.
    const bool key = i % 10 == 0;
    // Each frame is 37 bytes longer than the last and has its own seed, so frames that were
    // swapped, cut short or repeated would not compare equal.
    sent.push_back(Payload(frame_size + static_cast<std::size_t>(i) * 37, i));
    pts.push_back(start + i * 33'367);
    session.SendFrame(sent.back(), pts.back(), key);
    // Seeds from 1000 up keep the sound's bytes apart from the video's, and the size grows by one
    // byte per packet.
    session.SendAudio(Payload(160 + i, 1000 + i), start + i * 20'000);
    // One frame interval: the receiver's regular feedback asks for what is
    // missing, and the sender sends it again.
    session.Advance(std::chrono::microseconds(33'367));
  }
  // The last frames have had little time for feedback; these 200 ms let their missing packets be
  // asked for and sent again.
  session.Advance(200ms);
  ASSERT_EQ(session.receiver.frames(0).size(), static_cast<std::size_t>(frames));
  ASSERT_TRUE(session.receiver.waitForFrames(1, static_cast<std::size_t>(frames)));
  const auto received = session.receiver.frames(0);
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(received[i].frameId, i);
    EXPECT_EQ(received[i].keyFrame, i % 10 == 0) << i;
    EXPECT_EQ(received[i].payload, sent[i]) << "frame " << i;
    // The time stamp counts at 90 kHz from the first frame and is rounded from the total time, so
    // errors do not add up. Frame 1 is at 33,367 µs, or 3003.03, giving 3003. Frame 17 is at
    // 567,239 µs, or 51,051.51, giving 51,052, where 17 × 3003 would give 51,051.
    const auto expected_rtp = static_cast<std::uint32_t>(std::llround((pts[i] - pts[0]) * 90000.0 / 1e6));
    EXPECT_EQ(received[i].rtpTimestamp, expected_rtp) << i;
    // A key frame refers to itself and a delta frame to the one before: frame 10 gives 10, frame
    // 11 gives 10. The cast keeps the low eight bits, which is the whole id for the frame counts
    // used here.
    EXPECT_EQ(received[i].referencedFrameId, static_cast<std::uint8_t>(i % 10 == 0 ? i : i - 1));
  }
  const auto audio = session.receiver.frames(1);
  ASSERT_EQ(audio.size(), static_cast<std::size_t>(frames));
  for (std::size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i].payload, Payload(160 + i, 1000 + static_cast<std::uint32_t>(i)));
    // 20 ms at 48 kHz is 960 samples, so packet 3 is at 2880.
    EXPECT_EQ(audio[i].rtpTimestamp, i * 960);
  }
  EXPECT_TRUE(session.calls.failures().empty());
}

TEST(SessionEndToEndTest, FramesAndSoundArriveIntactInOrder) {
  CSession session(SessionShape{});
  // 40 frames hold four key frames, 0, 10, 20 and 30, each followed by nine delta frames.
  ExpectFramesArriveIntact(session, 40, 20'000);
}

TEST(SessionEndToEndTest, LostPacketsAreRetransmitted) {
  CSession session(SessionShape{});
  // Lose the first arrival of some packets of several frames, the last
  // packet of a frame among them.
  session.receiver.dropFirstArrival([](const CastReceiverSimulator::PacketInfo& packet) {
    // Of 24 frames this hits 1, 4, 7 and so on up to 22, all of them delta frames. Sound packets
    // are left alone, and since only a first arrival is lost, the repeat completes the frame.
    return packet.streamIndex == 0 && packet.frameId % 3 == 1 &&
           (packet.packetId == 1 || packet.packetId == packet.maxPacketId);
  });
  ExpectFramesArriveIntact(session, 24, 30'000);
  // Intact frames alone would not show that something was lost; these counts prove that packets
  // were asked for and sent again.
  EXPECT_GT(session.receiver.retransmittedPacketsReceived(), 0u);
  EXPECT_GT(session.receiver.nacksSent(), 0u);
}

TEST(SessionEndToEndTest, HevcAndAacAt1080p) {
  SessionShape shape;
  shape.width = 1920;
  shape.height = 1080;
  shape.hevc = true;
  shape.opus = false;
  CSession session(shape);
  const Json::Value offer = ParseJson(session.offer);
  EXPECT_EQ(offer["offer"]["supportedStreams"][0]["codecName"], "hevc");
  EXPECT_EQ(offer["offer"]["supportedStreams"][1]["codecName"], "aac");
  ASSERT_TRUE(session.calls.WaitForKind(1));
  const std::int64_t start = HostClockNow();
  const auto key = Payload(200'000, 1);
  session.SendFrame(key, start, true);
  // A frame of 200,000 bytes leaves in many packets spread over time, so the clock has to move
  // before it can be complete.
  session.Advance(100ms);
  ASSERT_EQ(session.receiver.frames(0).size(), 1u);
  // AAC packets are 1024 samples apart.
  for (int i = 0; i < 3; ++i) session.SendAudio(Payload(300, i), start + i * 21'333);
  ASSERT_TRUE(session.receiver.waitForFrames(1, 3));
  const auto audio = session.receiver.frames(1);
  // 21,333 µs at 48 kHz is 1023.98 samples, yet the time stamp must be the full 1024, and 2048 for
  // the next packet.
  EXPECT_EQ(audio[1].rtpTimestamp, 1024u);
  EXPECT_EQ(audio[2].rtpTimestamp, 2048u);
  EXPECT_EQ(session.receiver.frames(0)[0].payload, key);
}

// ---- Sessions on the virtual clock ----

TEST(SessionVirtualClockTest, SilentReceiverTripsTheWatchdogAfterTwoSeconds) {
  // The same silence is reported as kind 5 at 1080p and as kind 6 for a larger picture; the text
  // is the same for both.
  struct Case {
    int width, height;
    std::int32_t kind;
  };
  for (const Case c : {Case{1920, 1080, 5}, Case{3840, 2160, 6}}) {
    SessionShape shape;
    shape.width = c.width;
    shape.height = c.height;
    shape.bit_rate = 20'000'000;
    VirtualSession v(shape);
    ASSERT_EQ(v.calls.count(1), 1u);
    v.receiver.setSilent(true);
    const std::int64_t start = HostClockNow();
    v.Frame(5000, start, true);
    // A silent receiver still takes frames in. Only its replies stop, so the sender has media out
    // and hears nothing back.
    ASSERT_TRUE(v.receiver.waitForFrames(0, 1));
    // At exactly 2000 ms nothing has failed yet; the failure must come within the next 500 ms.
    v.Advance(2000ms, 100ms);
    EXPECT_TRUE(v.calls.failures().empty()) << c.width;
    v.Advance(500ms, 100ms);
    const auto failures = v.calls.failures();
    ASSERT_EQ(failures.size(), 1u) << c.width;
    EXPECT_EQ(failures[0].kind, c.kind);
    EXPECT_EQ(failures[0].message, "La TV ne répond plus au flux vidéo (RTCP)");
    // Nothing more is reported or sent.
    v.Advance(3000ms, 500ms);
    // The count stays at one after 3 more seconds, so the watchdog does not report the same
    // silence again.
    EXPECT_EQ(v.calls.failures().size(), 1u);
  }
}

TEST(SessionVirtualClockTest, NoAnswerTimesOutAfterFourSeconds) {
  struct Case {
    int width, height;
    std::int32_t kind;
  };
  for (const Case c : {Case{1920, 1080, 5}, Case{2560, 1440, 6}}) {
    SessionShape shape;
    shape.width = c.width;
    shape.height = c.height;
    // The callback that does nothing keeps the fixture from answering, so the wait for an ANSWER
    // is still running when the clock starts to move.
    VirtualSession v(shape, {}, [](const std::string&) {});
    pelorin::testing::LogCapture log;
    // 3990 ms is just inside the limit and the next 20 ms reach 4010, so the time-out is pinned to
    // about 4 seconds.
    v.Advance(3990ms, 500ms);
    EXPECT_TRUE(v.calls.failures().empty());
    v.Advance(20ms);
    const auto failures = v.calls.failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].kind, c.kind);
    // The user reads French; the library's English reason is in the log.
    EXPECT_EQ(failures[0].message,
              "La TV ne répond pas à la demande de diffusion. Vérifie qu’elle est allumée, puis réessaie.");
    EXPECT_TRUE(log.contains("Orvanta: envoi vidéo : MessageTimeout")) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("message timed out; max delay of ")) << ::testing::PrintToString(log.lines());
    // Without an ANSWER the negotiation must not be reported, even after the failure.
    EXPECT_EQ(v.calls.count(1), 0u);
    EXPECT_EQ(v.calls.count(4), 0u);  // no telemetry without an ANSWER
  }
}

TEST(SessionVirtualClockTest, KeyFramesAreAskedForEvery200msWhileWanted) {
  VirtualSession v(SessionShape{});
  ASSERT_EQ(v.calls.count(2), 1u);  // made when streaming starts
  const std::int64_t start = HostClockNow();
  // A delta frame first: dropped, and the request made at the ANSWER stands.
  v.Frame(3000, start, false);
  EXPECT_EQ(v.calls.count(2), 1u);
  v.Frame(3000, start + 33'333, true);
  ASSERT_TRUE(v.receiver.waitForFrames(0, 1));
  v.Advance(400ms, 100ms);
  // Two periods of 200 ms have passed, so a request still pending would have raised the count to
  // 3.
  EXPECT_EQ(v.calls.count(2), 1u);  // a key frame was accepted: no retries

  // A picture loss: one request now, then one every 200 ms until a key frame.
  v.receiver.sendPictureLossIndication();
  // The loss report travels from the receiver to the sender, so the test waits for the second
  // request before it relies on the count.
  ASSERT_TRUE(v.calls.WaitForKind(2, 2));
  v.Frame(3000, start + 66'666, false);  // a delta frame is refused meanwhile
  EXPECT_EQ(v.calls.count(2), 2u);
  // Stops 10 ms short of the 200 ms period: the count stays at 2 here and becomes 3 once the
  // remaining 10 ms pass.
  v.Advance(190ms);
  EXPECT_EQ(v.calls.count(2), 2u);
  v.Advance(10ms);
  EXPECT_EQ(v.calls.count(2), 3u);
  v.Advance(200ms);
  EXPECT_EQ(v.calls.count(2), 4u);
  v.Frame(3000, start + 100'000, true);
  v.Advance(600ms, 100ms);
  // The accepted key frame ends the requests; 600 ms would otherwise have added up to three more.
  EXPECT_EQ(v.calls.count(2), 4u);
  // The two drops are the delta frame before the first key frame and the one handed in after the
  // picture loss.
  EXPECT_EQ(v.session->media_counters().dependency_drops, 2u);
}

// Blocks the sender thread so that frames pile up: three delta frames may wait and the fourth is
// refused, which leaves a gap that only a key frame can close.
TEST(SessionVirtualClockTest, FourthWaitingFrameIsDroppedThenAKeyFrameIsAsked) {
  SessionShape shape;
  shape.frame_rate = 50;  // one frame interval: 20 ms
  VirtualSession v(shape);
  const std::int64_t start = HostClockNow();
  v.Frame(3000, start, true);
  ASSERT_TRUE(v.receiver.waitForFrames(0, 1));
  // Taken after the first key frame is in, so the requests made when streaming starts do not count
  // below.
  const std::size_t requests = v.calls.count(2);

  // Hold the sender thread while four frames arrive.
  std::promise<void> release;
  std::promise<void> held;
  // The task captures both promises by reference, so it has to finish before they leave scope; the
  // exchange after the release gives it time to.
  v.session->task_runner().PostTask([&] {
    held.set_value();
    release.get_future().wait();
  });
  // Waits until the task is really running. Frames handed in earlier could be taken off the queue
  // and the fourth would then find room.
  held.get_future().wait();
  for (int i = 1; i <= 4; ++i) {
    const auto bytes = Payload(3000, i);
    v.session->Frame(bytes, start + i * 20'000, false);
  }
  // Read while the thread is still held: the drop is decided when the frame is handed in, not when
  // the queue is emptied.
  EXPECT_EQ(v.session->queue_drops(), 1u);
  release.set_value();
  v.Exchange();
  EXPECT_EQ(v.calls.count(2), requests);  // the three queued frames went out first
  // The first key frame and the three queued frames make four.
  ASSERT_TRUE(v.receiver.waitForFrames(0, 4));
  // One frame interval at 50 frames per second; the request for a key frame comes after it, not
  // together with the drop.
  v.Advance(20ms);
  EXPECT_EQ(v.calls.count(2), requests + 1);
}

// Feeds one faulty ANSWER per case and checks the failure's kind and exact French text. Afterwards
// a valid ANSWER must change nothing, since a failed session does not start again.
TEST(SessionVirtualClockTest, InvalidAnswersAreRefusedWithTheirText) {
  struct Case {
    const char* name;
    SessionShape shape;
    std::string answer;  // {udpPort} is replaced; empty: a reply from the simulator with options
    std::int32_t kind;
    std::string message;
  };
  // Builds a shape from the four values the messages depend on: size, rate and codec. The rest
  // keep their defaults.
  auto shape = [](int w, int h, int f, bool hevc = false) {
    SessionShape s;
    s.width = w;
    s.height = h;
    s.frame_rate = f;
    s.hevc = hevc;
    return s;
  };
  const std::string suffix1080 = " (1920 × 1080 à 60 i/s). Essayez le réglage 720p.";
  // Refusals are kind 3 up to 1080p and kind 6 for the 1440p case. An ANSWER whose limits are
  // below the offered size is also kind 6, even at 1080p. The advice to try 720p is missing when
  // the picture is 720p already.
  const Case cases[] = {
      {"error reply", shape(1920, 1080, 60),
       R"({"type":"ANSWER","seqNum":1,"result":"error","error":{"code":-1,"description":"no"}})", 3,
       "La TV a refusé la diffusion H.264" + suffix1080},
      {"missing members", shape(1280, 720, 30, true), R"({"type":"ANSWER","seqNum":1,"result":"ok","answer":{}})", 3,
       "La TV a refusé la diffusion HEVC (1280 × 720 à 30 i/s)."},
      {"wrong types", shape(2560, 1440, 30),
       R"({"type":"ANSWER","seqNum":1,"result":"ok","answer":{"udpPort":"1","sendIndexes":[0],"ssrcs":[5]}})", 6,
       "La TV a refusé la diffusion H.264 (2560 × 1440 à 30 i/s). Essayez le réglage 720p."},
      {"huge numbers", shape(1920, 1080, 60),
       R"({"type":"ANSWER","seqNum":1,"result":"ok","answer":{"udpPort":5000,"sendIndexes":[0],"ssrcs":[1e300]}})",
       3, "La TV a refusé la diffusion H.264" + suffix1080},
      {"unknown indexes", shape(1920, 1080, 60),
       R"({"type":"ANSWER","seqNum":1,"result":"ok","answer":{"udpPort":5000,"sendIndexes":[4,9],"ssrcs":[5,6]}})",
       3, "La TV n'a pas sélectionné le flux H.264" + suffix1080},
      {"lengths differ", shape(1920, 1080, 60),
       R"({"type":"ANSWER","seqNum":1,"result":"ok","answer":{"udpPort":5000,"sendIndexes":[0,1],"ssrcs":[5]}})",
       3, "La TV n'a pas sélectionné le flux H.264" + suffix1080},
      {"size above limits", shape(1920, 1080, 60),
       R"({"type":"ANSWER","seqNum":1,"result":"ok","answer":{"udpPort":5000,"sendIndexes":[0],"ssrcs":[5],)"
       R"("constraints":{"video":{"maxDimensions":{"width":1280,"height":720,"frameRate":"60"}}}}})",
       6, "Le format vidéo dépasse les capacités annoncées par cette TV" + suffix1080},
      {"not JSON", shape(1920, 1080, 60), "{\"type\":", 3, "Réponse vidéo invalide de la TV"},
  };
  for (const Case& c : cases) {
    // Without the automatic ANSWER, the faulty one is the first that the session receives.
    VirtualSession v(c.shape, {}, [](const std::string&) {});
    v.session->Message(kReceiverId, kWebrtc, c.answer);
    v.Exchange();
    const auto failures = v.calls.failures();
    ASSERT_EQ(failures.size(), 1u) << c.name;
    EXPECT_EQ(failures[0].kind, c.kind) << c.name;
    EXPECT_EQ(failures[0].message, c.message) << c.name;
    EXPECT_EQ(v.calls.count(1), 0u) << c.name;
    // A later valid ANSWER is ignored.
    v.session->Message(kReceiverId, kWebrtc, v.receiver.answerOffer(v.offer));
    v.Exchange();
    // Still no negotiation, and below still one failure: the late ANSWER neither starts the stream
    // nor brings a second error.
    EXPECT_EQ(v.calls.count(1), 0u) << c.name;
    EXPECT_EQ(v.calls.failures().size(), 1u) << c.name;
  }
}

// The receiver has to name an SSRC of its own for the stream. One equal to the sender's video SSRC
// gives the same text as an ANSWER that leaves the video stream out.
TEST(SessionVirtualClockTest, DuplicatedVideoSsrcIsNotASelection) {
  VirtualSession v(SessionShape{}, {}, [](const std::string&) {});
  const Json::Value offer = ParseJson(v.offer);
  // Read from the OFFER rather than fixed, because the ANSWER must repeat exactly the value this
  // session offered.
  const unsigned video_ssrc = offer["offer"]["supportedStreams"][0]["ssrc"].asUInt();
  v.session->Message(kReceiverId, kWebrtc,
                     R"({"type":"ANSWER","seqNum":1,"result":"ok","answer":{"udpPort":5000,"sendIndexes":[0],"ssrcs":[)" +
                         std::to_string(video_ssrc) + "]}}");
  v.Exchange();
  const auto failures = v.calls.failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].message, "La TV n'a pas sélectionné le flux H.264 (1280 × 720 à 30 i/s).");
}

}  // namespace
}  // namespace pelo::testing
