// The scripted encoder and the promises every backend keeps through the
// output gate: one output per accepted frame, bounded completion, nothing
// after invalidate.
#include "platform/encoder/sim/sim_compression_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/encoder/output_recorder.h"
#include "support/process.h"

namespace pelorin::encoder::sim {
namespace {

using Output = RecordedOutput;
using Recorder = OutputRecorder;

// The default size matches the session that create() opens; another size gives a picture the
// session must refuse.
std::shared_ptr<const video::Picture> picture(int width = 64, int height = 36) {
  return video::Picture::make(width, height);
}

// The session's handler points to the recorder, so callers declare the recorder before the session
// and it is destroyed after it.
CreatedSession create(SimEncoderFactory& factory, Recorder& recorder, Codec codec = Codec::h264) {
  return factory.create({64, 36, codec, {true, true}, recorder.handler()});
}

TEST(SimCompressionSession, EachScriptedOutcomeGivesExactlyOneOutput) {
  // The outcomes fall into two groups. An accepted frame returns kNoError with kAsynchronous and
  // reports its fate in one later output, even when it fails or loses its sample. A frame refused
  // or dropped at once is reported by the call alone, and an output as well would count it twice.
  struct Case {
    const char* name;
    FrameScript script;
    EncodeResult expectedCall;
    bool output;
    Status status;
    InfoFlags flags;
    bool sample;
  } cases[] = {
      {"good sample", {}, {kNoError, kAsynchronous}, true, kNoError, kAsynchronous, true},
      {"failure", {.outcome = Outcome::failure, .outputStatus = -12911}, {kNoError, kAsynchronous}, true, -12911,
       kAsynchronous, false},
      {"dropped later", {.outcome = Outcome::dropped}, {kNoError, kAsynchronous}, true, kNoError,
       kAsynchronous | kFrameDropped, false},
      {"lost sample", {.outcome = Outcome::lostSample}, {kNoError, kAsynchronous}, true, kNoError, kAsynchronous,
       false},
      {"refused at once", {.encodeStatus = -12902}, {-12902, 0}, false, 0, 0, false},
      {"dropped at once", {.encodeFlags = kFrameDropped}, {kNoError, kFrameDropped}, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimEncoderFactory factory;
    Recorder recorder;
    auto created = create(factory, recorder);
    ASSERT_TRUE(created.session);
    factory.scriptFrames({c.script});
    EncodeResult result = created.session->encodeFrame(picture(), 1000, 16'667, false, 7);
    EXPECT_EQ(result.status, c.expectedCall.status);
    EXPECT_EQ(result.flags, c.expectedCall.flags);
    // Completion has to come before the recorder is read, because outputs arrive on another thread
    // and a missing one could otherwise just be late.
    ASSERT_EQ(created.session->completeFrames(std::nullopt), kNoError);
    auto outputs = recorder.outputs();
    ASSERT_EQ(outputs.size(), c.output ? 1u : 0u);
    if (!c.output) continue;
    EXPECT_EQ(outputs[0].reference, 7u);
    EXPECT_EQ(outputs[0].status, c.status);
    EXPECT_EQ(outputs[0].flags, c.flags);
    EXPECT_EQ(outputs[0].sample.has_value(), c.sample);
  }
}

TEST(SimCompressionSession, SamplesLookLikeAnEncodersWithKeyFramesWhereAsked) {
  // A 4-byte length, the NAL header, then the frame's number in eight big-endian bytes. The length
  // is 9 for H.264 and 10 for HEVC, whose header takes two bytes; the type sits one bit up in the
  // first, hence 19 << 1.
  const Bytes h264Idr = {0, 0, 0, 9, 0x65, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes h264Trail = {0, 0, 0, 9, 0x41, 0, 0, 0, 0, 0, 0, 0, 2};
  const Bytes hevcIdr = {0, 0, 0, 10, 19 << 1, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes hevcTrail = {0, 0, 0, 10, 1 << 1, 1, 0, 0, 0, 0, 0, 0, 0, 2};
  struct Case {
    Codec codec;
    MediaSubtype subtype;
    std::vector<int> parameterSetTypes;
    Bytes key, other;
  } cases[] = {
      {Codec::h264, MediaSubtype::avc1, {7, 8}, h264Idr, h264Trail},
      {Codec::hevc, MediaSubtype::hvc1, {32, 33, 34}, hevcIdr, hevcTrail},
  };
  for (const Case& c : cases) {
    SimEncoderFactory factory;
    Recorder recorder;
    auto created = create(factory, recorder, c.codec);
    // The first frame is a key frame even unasked; the third was asked for.
    for (std::uint64_t ref = 1; ref <= 3; ++ref) {
      ASSERT_EQ(created.session->encodeFrame(picture(), static_cast<std::int64_t>(ref) * 100, 50, ref == 3, ref).status,
                kNoError);
    }
    ASSERT_EQ(created.session->completeFrames(std::nullopt), kNoError);
    auto outputs = recorder.outputs();
    ASSERT_EQ(outputs.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      const Sample& s = *outputs[k].sample;
      // Only the second frame, k = 1, is an ordinary one: the first opens the stream and the third
      // was forced.
      const bool key = k != 1;
      EXPECT_EQ(s.format->subtype, c.subtype);
      EXPECT_EQ(s.format->nalUnitHeaderLength, 4);
      ASSERT_EQ(s.format->parameterSets.size(), c.parameterSetTypes.size());
      for (std::size_t i = 0; i < c.parameterSetTypes.size(); ++i) {
        const std::uint8_t header = s.format->parameterSets[i][0];
        // The shift alone is enough for HEVC, because the top bit of a NAL header is zero.
        EXPECT_EQ(c.codec == Codec::hevc ? header >> 1 : header & 0x1f, c.parameterSetTypes[i]);
      }
      EXPECT_EQ(s.notSync, std::optional<bool>(!key));
      EXPECT_EQ(s.pts, static_cast<std::int64_t>(k + 1) * 100);
      EXPECT_EQ(s.duration, 50);
      if (k == 0) { EXPECT_EQ(*s.data, c.key); }
      if (k == 1) { EXPECT_EQ(*s.data, c.other); }
    }
  }
}

TEST(SimCompressionSession, CompletionWaitsOnlyForFramesUpToItsTimeAndIsBounded) {
  // The long limit is there so that a slow machine cannot cause a timeout; a correct run never
  // waits that long.
  SimEncoderFactory factory(std::chrono::seconds(30));
  Recorder recorder;
  auto created = create(factory, recorder);
  auto& session = *created.session;
  // Scripts are used up one per frame, in order, so only the second frame stalls.
  factory.scriptFrames({{}, {.outcome = Outcome::stall}, {}});
  for (std::uint64_t ref = 1; ref <= 3; ++ref) {
    ASSERT_EQ(session.encodeFrame(picture(), static_cast<std::int64_t>(ref) * 1000, 1000, false, ref).status,
              kNoError);
  }
  // Frame 1 is not held up by the stalled frame 2.
  EXPECT_EQ(session.completeFrames(1000), kNoError);
  // Releasing from another thread lets completeFrames(2000) already be waiting for frame 2, so the
  // release must wake it as well as satisfy a later call.
  std::thread releasing([&] { factory.releaseStalls(); });
  EXPECT_EQ(session.completeFrames(2000), kNoError);  // released while (or before) it waits
  releasing.join();
  EXPECT_EQ(session.completeFrames(std::nullopt), kNoError);
  auto outputs = recorder.outputs();
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0].reference, 1u);
  // Frame 3 overtakes frame 2: a stalled frame leaves the queue and joins it again at the end when
  // released. Output order is therefore not submission order here.
  EXPECT_EQ(outputs[1].reference, 3u);
  EXPECT_EQ(outputs[2].reference, 2u);
}

TEST(SimCompressionSession, AStalledEncoderMakesCompletionFailInsteadOfHanging) {
  // A limit of zero must fail at once in the same way as a short wait that runs out.
  for (auto limit : {std::chrono::milliseconds(0), std::chrono::milliseconds(20)}) {
    SimEncoderFactory factory(limit);
    Recorder recorder;
    auto created = create(factory, recorder);
    auto& session = *created.session;
    factory.scriptFrames({{.outcome = Outcome::stall}});
    ASSERT_EQ(session.encodeFrame(picture(), 1000, 1000, true, 1).status, kNoError);
    EXPECT_EQ(session.completeFrames(std::nullopt), kCompletionTimedOut);
    EXPECT_EQ(session.completeFrames(1000), kCompletionTimedOut);
    // The only frame is at 1000, so a completion up to 999 has nothing to wait for, while one up
    // to 1000 includes it and times out.
    EXPECT_EQ(session.completeFrames(999), kNoError);
    // Output that comes after all still arrives, once.
    factory.releaseStalls();
    session.invalidate();
    // Either count is right: invalidate may come before the released frame is delivered, or after
    // it. Two outputs would mean the frame was delivered twice.
    EXPECT_LE(recorder.outputs().size(), 1u);
  }
}

// Tests wait for no frame in flight before moving their clock, so a frame
// counts until its output handler has returned, and a stalled one again once
// released.
TEST(SimEncoderFactory, CountsEachFrameUntilItsOutputHandlerHasReturned) {
  SimEncoderFactory factory;
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> outputs = 0;
  // The handler blocks until the test opens it, which holds the first frame in the middle of its
  // delivery.
  auto waitingHandler = [&](std::uint64_t, Status, InfoFlags, const Sample*) {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
    ++outputs;
  };
  auto created = factory.create({64, 36, Codec::h264, {true, true}, waitingHandler});
  ASSERT_TRUE(created.session);
  factory.scriptFrames({{}, {.outcome = Outcome::stall}, {.outcome = Outcome::failure}});
  EXPECT_EQ(factory.framesInFlight(), 0u);
  for (std::int64_t pts : {1000, 2000, 3000}) {
    ASSERT_EQ(created.session->encodeFrame(picture(), pts, 1000, false, 1).status, kNoError);
  }
  // The stalled frame still counts at this point, because the blocked first output keeps the
  // encoder from reaching it.
  EXPECT_EQ(factory.framesInFlight(), 3u);  // the first output waits, the others behind it
  {
    // The flag changes under the handler's mutex; otherwise the handler could check it, miss the
    // notification and sleep on.
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  // The count drops just after an output handler returns, with nothing to wait on.
  EXPECT_TRUE(pelorin::testing::waitUntil([&] { return factory.framesInFlight() == 0; }));  // the stalled one left it
  // These are frames 1 and 3, since a failed frame calls the handler too.
  EXPECT_EQ(outputs, 2);
  factory.releaseStalls();
  // Both conditions are needed: outputs rises inside the handler, while the count drops only after
  // it has returned.
  EXPECT_TRUE(pelorin::testing::waitUntil([&] { return outputs == 3 && factory.framesInFlight() == 0; }));
  created.session->invalidate();
}

TEST(SimCompressionSession, InvalidateWaitsForTheCallInProgressAndEndsAllOutput) {
  SimEncoderFactory factory(std::chrono::seconds(30));
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool inside = false;
  bool released = false;
  auto created = factory.create({64, 36, Codec::h264, {}, [&](std::uint64_t, Status, InfoFlags, const Sample*) {
                                   std::unique_lock lock(mutex);
                                   inside = true;
                                   ++calls;
                                   changed.notify_all();
                                   changed.wait(lock, [&] { return released; });
                                   inside = false;
                                 }});
  auto& session = *created.session;
  // The third frame stalls so that one is still held back when the session is invalidated.
  factory.scriptFrames({{}, {}, {.outcome = Outcome::stall}});
  for (std::uint64_t ref = 1; ref <= 3; ++ref) {
    ASSERT_EQ(session.encodeFrame(picture(), static_cast<std::int64_t>(ref), 1, false, ref).status, kNoError);
  }
  {
    std::unique_lock lock(mutex);
    // The handler is now inside the first call and stays there until released is set.
    changed.wait(lock, [&] { return calls == 1; });
  }
  int callsWhenReturned = -1;
  bool insideWhenReturned = true;
  // A separate thread is needed because invalidate waits for the handler, and the handler waits
  // for this thread to release it.
  std::thread invalidating([&] {
    session.invalidate();
    std::lock_guard lock(mutex);
    // The count at the moment invalidate returns is the reference for the last check: no later
    // call may raise it.
    callsWhenReturned = calls;
    insideWhenReturned = inside;
  });
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  invalidating.join();
  EXPECT_FALSE(insideWhenReturned);
  // Frees the held frame after invalidation, giving it the chance to produce an output that must
  // not come.
  factory.releaseStalls();
  EXPECT_EQ(session.completeFrames(std::nullopt), kInvalidSession);
  EXPECT_EQ(session.encodeFrame(picture(), 10, 1, false, 10).status, kInvalidSession);
  created.session.reset();  // joins the session's thread: every queued output has had its chance
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls, callsWhenReturned);
  EXPECT_EQ(factory.journal().invalidations, 1);
}

TEST(SimCompressionSession, TheOutputHandlerMayInvalidateOrCompleteItsOwnSession) {
  SimEncoderFactory factory(std::chrono::seconds(30));
  // The handler reaches the session through this variable, so it has to be filled by the move
  // below before any frame can produce an output.
  std::unique_ptr<CompressionSession> session;
  std::atomic<int> calls{0};
  Status completedInside = 1;
  auto created = factory.create({64, 36, Codec::h264, {}, [&](std::uint64_t, Status, InfoFlags, const Sample*) {
                                   ++calls;
                                   completedInside = session->completeFrames(std::nullopt);
                                   session->invalidate();
                                 }});
  session = std::move(created.session);
  // All four are in flight when the first output comes.
  const FrameScript stall{.outcome = Outcome::stall};
  // With all four stalled, no output can come during the loop. Otherwise the first handler call
  // would invalidate the session and the later encodeFrame calls would be refused.
  factory.scriptFrames({stall, stall, stall, stall});
  for (std::uint64_t ref = 1; ref <= 4; ++ref) {
    ASSERT_EQ(session->encodeFrame(picture(), static_cast<std::int64_t>(ref), 1, false, ref).status, kNoError);
  }
  factory.releaseStalls();
  // The handler's invalidate ends this wait from the inside, so it reports the invalid session and
  // not a completion.
  EXPECT_EQ(session->completeFrames(std::nullopt), kInvalidSession);
  // Destroying the session joins its thread, so completedInside, which is not atomic, can be read
  // afterwards.
  session.reset();
  // Three of the four accepted frames get no output, because the first call invalidated the
  // session.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(completedInside, kCompletionTimedOut);  // it cannot wait for itself
}

TEST(SimCompressionSession, RefusesWrongPicturesAndTimesThatDoNotRise) {
  SimEncoderFactory factory;
  Recorder recorder;
  auto created = create(factory, recorder);
  auto& session = *created.session;
  EXPECT_EQ(session.encodeFrame(nullptr, 1, 1, false, 1).status, kParameterError);
  // The picture is two pixels wider than the session's 64.
  EXPECT_EQ(session.encodeFrame(picture(66, 36), 1, 1, false, 2).status, kParameterError);
  EXPECT_EQ(session.encodeFrame(picture(), 100, 1, false, 3).status, kNoError);
  // An equal time is refused just like an earlier one: times must strictly rise.
  EXPECT_EQ(session.encodeFrame(picture(), 100, 1, false, 4).status, kInvalidTimestamp);
  EXPECT_EQ(session.encodeFrame(picture(), 99, 1, false, 5).status, kInvalidTimestamp);
  EXPECT_EQ(session.completeFrames(std::nullopt), kNoError);
  ASSERT_EQ(recorder.outputs().size(), 1u);
  EXPECT_EQ(recorder.outputs()[0].reference, 3u);
  // Refused frames are not written to the journal, which holds only the accepted one.
  EXPECT_EQ(factory.journal().frames.size(), 1u);
}

TEST(SimEncoderFactory, ScriptsCreationPropertiesAndPreparationAndWritesThemDown) {
  SimEncoderFactory factory;
  Recorder recorder;
  // Each create uses up one entry. The first fails with its status, the second reports success but
  // hands over no session, and the third finds the script empty and works normally. Callers must
  // therefore check the pointer as well as the status.
  factory.scriptCreates({{-12908, false}, {kNoError, true}});
  EXPECT_EQ(create(factory, recorder).status, -12908);
  CreatedSession missing = create(factory, recorder);
  EXPECT_EQ(missing.status, kNoError);
  EXPECT_FALSE(missing.session);
  CreatedSession created = factory.create({3840, 2160, Codec::hevc, {true, false}, recorder.handler()});
  ASSERT_TRUE(created.session);
  auto& session = *created.session;

  factory.scriptProperty(Property::maxFrameDelayCount, kPropertyNotSupported);
  // The scripted answer is a number where a flag would be expected, and it comes back with its
  // type unchanged.
  factory.scriptCopy(Property::usingHardwareAcceleratedVideoEncoder, {kNoError, std::int64_t{1}});
  factory.scriptPrepare(-12911);
  EXPECT_EQ(session.setProperty(Property::realTime, true), kNoError);
  EXPECT_EQ(session.setProperty(Property::maxFrameDelayCount, std::int64_t{0}), kPropertyNotSupported);
  EXPECT_EQ(session.setProperty(Property::averageBitRate, std::int64_t{8'000'000}), kNoError);
  EXPECT_EQ(session.copyProperty(Property::averageBitRate).value, std::optional<PropertyValue>(std::int64_t{8'000'000}));
  // The refused value was not stored, so reading it gives nothing.
  EXPECT_FALSE(session.copyProperty(Property::maxFrameDelayCount).value);
  EXPECT_EQ(session.copyProperty(Property::usingHardwareAcceleratedVideoEncoder).value,
            std::optional<PropertyValue>(std::int64_t{1}));
  EXPECT_EQ(session.prepareToEncodeFrames(), -12911);

  Journal journal = factory.journal();
  ASSERT_EQ(journal.creates.size(), 3u);
  EXPECT_EQ(journal.creates[2].width, 3840);
  EXPECT_EQ(journal.creates[2].codec, Codec::hevc);
  EXPECT_EQ(journal.creates[2].specification, (EncoderSpecification{true, false}));
  // Refused settings are written down too: three calls were made, and the one at index 1 is the
  // refused maxFrameDelayCount.
  ASSERT_EQ(journal.properties.size(), 3u);
  EXPECT_EQ(journal.properties[1].first, Property::maxFrameDelayCount);
  EXPECT_EQ(journal.prepares, 1);
}

TEST(SimEncoderFactory, TheSampleEditorShapesWhatTheOutputCarries) {
  SimEncoderFactory factory;
  Recorder recorder;
  // The editor changes the sample before the handler sees it, which allows outputs with missing
  // parts. The sample itself is still delivered, so the checks below look at its emptied fields
  // and not at its absence.
  factory.setSampleEditor([](Sample& sample) {
    sample.notSync.reset();
    sample.dataReady = false;
    sample.format = nullptr;
  });
  auto created = create(factory, recorder);
  ASSERT_EQ(created.session->encodeFrame(picture(), 5, 1, false, 1).status, kNoError);
  ASSERT_EQ(created.session->completeFrames(std::nullopt), kNoError);
  auto outputs = recorder.outputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_FALSE(outputs[0].sample->notSync);
  EXPECT_FALSE(outputs[0].sample->dataReady);
  EXPECT_FALSE(outputs[0].sample->format);
}

}  // namespace
}  // namespace pelorin::encoder::sim
