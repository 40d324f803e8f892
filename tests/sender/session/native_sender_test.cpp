/*
 * Tests how NativeSender passes events from its native session's thread to callbacks on the main
 * queue. Most tests start a real session on a host that is no address: it fails at once and posts
 * a single task, which gives a dependable event from another thread without a network. The queue
 * runs tasks when the test tells it to, so a test can wait for a post, end the session or inspect
 * state, and only then let the callbacks run. Further events are injected through sessionCallback
 * from a thread of the test's own. Session parameters and capture records are checked as plain
 * conversions.
 */
#include "sender/native_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/virtual_main_queue.h"

namespace pelorin {
namespace {

// The main queue of the tests; counts what the sender threads post to it.
class CountingQueue final : public base::MainQueue {
 public:
  // The task is queued before it is counted, so once waitForPosts sees a count, that many tasks
  // are in the inner queue. The count changes under the mutex so that a waiter cannot miss the
  // notification between testing its condition and going to sleep.
  void post(Task task) override {
    inner.post(std::move(task));
    std::lock_guard guard(mutex);
    posted.fetch_add(1);
    postedChanged.notify_all();
  }
  // Timers and watches go straight through uncounted; posted speaks of post() alone.
  TimerId postAfter(base::Duration delay, Task task) override { return inner.postAfter(delay, std::move(task)); }
  TimerId repeating(base::Duration interval, Task task) override { return inner.repeating(interval, std::move(task)); }
  void cancel(TimerId id) override { inner.cancel(id); }
  WatchId watch(int fd, unsigned events, IoHandler handler) override { return inner.watch(fd, events, handler); }
  void updateWatch(WatchId id, unsigned events) override { inner.updateWatch(id, events); }
  void unwatch(WatchId id) override { inner.unwatch(id); }
  base::TimePoint now() const override { return inner.now(); }
  bool isCurrent() const override { return inner.isCurrent(); }

  // Waits, without running them, until `count` tasks have been posted in all.
  bool waitForPosts(int count) {
    // The count is a total since the queue was made, not a number of new posts. The limit is 10
    // seconds of real time, after which the result is false and the caller's ASSERT ends the test.
    std::unique_lock guard(mutex);
    return postedChanged.wait_for(guard, std::chrono::seconds(10), [&] { return posted.load() >= count; });
  }

  base::VirtualMainQueue inner;
  // Atomic, so that tests can read it without taking the mutex.
  std::atomic<int> posted{0};
  std::mutex mutex;
  std::condition_variable postedChanged;
};

// Keeps what reaches the journal. lines and threads grow together, so threads[i] is the thread
// that recorded lines[i]; the mutex is there because record() can run off the test thread.
class RecordingJournal final : public TelemetryJournal {
 public:
  void beginSession(bool enabled) override {
    std::lock_guard guard(mutex);
    sessions.push_back(enabled);
  }
  void record(const std::string& json) override {
    std::lock_guard guard(mutex);
    lines.push_back(json);
    threads.push_back(std::this_thread::get_id());
  }
  std::mutex mutex;
  std::vector<bool> sessions;
  std::vector<std::string> lines;
  std::vector<std::thread::id> threads;
};

// Every callback of the object, logged in one line each.
struct Calls {
  std::vector<std::string> log;
  // Taken when the object is built, so a Calls has to be created on the thread that runs the
  // queue.
  std::thread::id mainThread = std::this_thread::get_id();
  bool offMain = false;

  void note(std::string line) {
    // The flag stays set once raised. Clearing the log between two steps of a test does not hide
    // an earlier call from the wrong thread.
    if (std::this_thread::get_id() != mainThread) offMain = true;
    log.push_back(std::move(line));
  }
};

const char* kBadHost = "not-an-address";
const VideoQuality kQuality{"fullHD1080", 1920, 1080, 8'000'000, 30};

// Holds the 17 keys a record cannot do without, with zeros nearly throughout; leaving one out
// would make decoding fail and the telemetry callback stay silent. A round trip of 12.5 is written
// as 12.500000.
std::string minimalTelemetry(double roundTrip) {
  return "{\"acceptedFrames\":1,\"queueDrops\":0,\"congestionDrops\":0,\"dependencyDrops\":0,\"payloadDrops\":0,"
         "\"keyframeRequests\":0,\"retransmittedPackets\":0,\"udpSendErrors\":0,\"inFlightFrames\":0,"
         "\"inFlightMilliseconds\":0,\"peakInFlightMilliseconds\":0,\"maxInFlightMilliseconds\":0,"
         "\"roundTripMilliseconds\":" +
         std::to_string(roundTrip) +
         ",\"sendQueueMilliseconds\":0,\"estimatedBandwidthBitsPerSecond\":0,\"acceptedFramesPerSecond\":0,"
         "\"acceptedBitsPerSecond\":0}";
}

TEST(NativeSenderTest, SessionParameters) {
  struct Case {
    const char* what;
    VideoQuality quality;
    std::optional<std::int64_t> delay;
    bool audio;
    // The variables are handed in as a map, so the cases do not depend on the environment of the
    // test process.
    NativeSender::Environment environment;
    std::int32_t offered;
    bool audioOn, hevc;
  };
  const VideoQuality qhd{"custom-2560x1440", 2560, 1440, 12'000'000, 30};
  // The offered delay is the override if it is a number within range, else the given delay, else
  // 200. So 120 beats 180, while 30 is too short and leaves 180; 500 is too long and, with no
  // delay given, leaves 200. Audio is switched off by the exact text "1" alone, and has to be
  // asked for in the first place.
  const Case cases[] = {
      {"defaults", kQuality, std::nullopt, true, {}, 200, true, false},
      {"given delay", kQuality, 150, true, {}, 150, true, false},
      {"override wins", kQuality, 180, true, {{"ORVANTA_OFFER_DELAY_MS", "120"}}, 120, true, false},
      {"override too short", kQuality, 180, true, {{"ORVANTA_OFFER_DELAY_MS", "30"}}, 180, true, false},
      {"override too long", kQuality, std::nullopt, true, {{"ORVANTA_OFFER_DELAY_MS", "500"}}, 200, true, false},
      {"override not a number", kQuality, 90, true, {{"ORVANTA_OFFER_DELAY_MS", "soon"}}, 90, true, false},
      {"no audio switch", kQuality, std::nullopt, true, {{"ORVANTA_NO_AUDIO", "1"}}, 200, false, false},
      {"no audio: true is not 1", kQuality, std::nullopt, true, {{"ORVANTA_NO_AUDIO", "true"}}, 200, true, false},
      {"no audio: 01 is not 1", kQuality, std::nullopt, true, {{"ORVANTA_NO_AUDIO", "01"}}, 200, true, false},
      {"audio not asked", kQuality, std::nullopt, false, {{"ORVANTA_NO_AUDIO", "0"}}, 200, false, false},
      {"above 1080p", qhd, std::nullopt, true, {}, 200, true, true},
  };
  for (const Case& c : cases) {
    const auto p = NativeSender::sessionParameters(c.quality, c.delay, c.audio, AudioCodec::aac, c.environment);
    EXPECT_EQ(p.playoutDelay, c.offered) << c.what;
    EXPECT_EQ(p.audio, c.audioOn) << c.what;
    EXPECT_EQ(p.hevc, c.hevc) << c.what;
    EXPECT_FALSE(p.opus);
    EXPECT_EQ(p.width, c.quality.width);
    EXPECT_EQ(p.height, c.quality.height);
    EXPECT_EQ(p.frameRate, c.quality.frameRate);
    EXPECT_EQ(p.bitRate, c.quality.bitRate);
  }
  EXPECT_TRUE(NativeSender::sessionParameters(kQuality, {}, true, AudioCodec::opus, {}).opus);
}

TEST(NativeSenderTest, CaptureRecordMarksAbsentTimes) {
  // The C record has no empty value, so an absent time becomes -1, which stays distinct from a
  // measured 0 ms. The frame rate cap uses 0 instead.
  const pn_capture_stats none = NativeSender::captureRecord(CapturePipelineStats{});
  EXPECT_EQ(none.capture_delivery_p50_ms, -1.0);
  EXPECT_EQ(none.capture_delivery_p95_ms, -1.0);
  EXPECT_EQ(none.encoder_p50_ms, -1.0);
  EXPECT_EQ(none.encoder_p95_ms, -1.0);
  EXPECT_EQ(none.frame_rate_cap, 0);
  // One time is missing between others that are present, and the values differ, so a field mapped
  // to its neighbour or a gap that spreads would show.
  const pn_capture_stats some = NativeSender::captureRecord(CapturePipelineStats{4.5, 9, std::nullopt, 2, 30});
  EXPECT_EQ(some.capture_delivery_p50_ms, 4.5);
  EXPECT_EQ(some.capture_delivery_p95_ms, 9);
  EXPECT_EQ(some.encoder_p50_ms, -1.0);
  EXPECT_EQ(some.encoder_p95_ms, 2);
  EXPECT_EQ(some.frame_rate_cap, 30);
}

// A real native session that fails at once (its host is no address) reports
// kind 3 from its sender thread; the object hands it to the main queue.
TEST(NativeSenderTest, FailureReachesTheMainQueue) {
  // Declared before the sender and so destroyed after it; the sender keeps posting to this queue
  // from its own thread.
  CountingQueue queue;
  base::MemoryDefaults defaults;
  defaults.set("diagnosticsEnabled", true);
  auto journal = std::make_shared<RecordingJournal>();
  auto sender = NativeSender::create(queue, defaults, journal, {});
  Calls calls;
  sender->onFailure = [&](const std::string& text, CastFailureDisposition d) {
    calls.note("failure:" + text + (d == CastFailureDisposition::end ? ":end" : ":retry"));
  };
  sender->onError = [&](const std::string& text) { calls.note("error:" + text); };
  sender->start(kBadHost, "transport-1", kQuality, std::nullopt, true, AudioCodec::opus);
  // A failed native session does not end the object's session: live() remains true until
  // teardown().
  ASSERT_TRUE(sender->live());
  sender->start(kBadHost, "transport-2", kQuality, std::nullopt, true, AudioCodec::opus);  // no second session

  ASSERT_TRUE(queue.inner.runUntil([&] { return !calls.log.empty(); }));
  EXPECT_EQ(calls.log, std::vector<std::string>{"failure:Adresse de TV invalide:end"});
  EXPECT_FALSE(calls.offMain);
  // The sender thread counts its post just after the task could already run.
  ASSERT_TRUE(queue.waitForPosts(1));
  // One post and, below, one journal session also prove that the second start() was ignored;
  // another session would have failed and posted as well.
  EXPECT_EQ(queue.posted.load(), 1);
  EXPECT_EQ(journal->sessions, std::vector<bool>{true});

  // Calls on a failed but live session are harmless; after teardown nothing
  // reaches a session.
  const std::uint8_t bytes[4] = {0, 0, 0, 1};
  sender->frame(bytes, 0, true);
  sender->audio(bytes, 0);
  // 2 to the power of 40 does not fit in 32 bits, so this tries a delay far beyond any sensible
  // range. The cast comes first because shifting a plain int that far is undefined.
  sender->setExtraDelay(std::int64_t{1} << 40);
  EXPECT_FALSE(sender->canEncode(0));
  sender->teardown();
  EXPECT_FALSE(sender->live());
  EXPECT_FALSE(sender->negotiated());
  EXPECT_FALSE(sender->receiverLimits());
  sender->frame(bytes, 0, true);
}

// The capture's admission check refuses without a live session and once the
// sender is gone, and never keeps the sender alive.
TEST(NativeSenderTest, AdmissionIsFalseWithoutASessionOrOnceGone) {
  CountingQueue queue;
  base::MemoryDefaults defaults;
  auto sender = NativeSender::create(queue, defaults, nullptr, {});
  const auto admit = NativeSender::admission(sender);
  EXPECT_FALSE(admit(0));
  // A weak pointer watches the object while admit still exists: expiry after reset() shows that
  // the check holds no owning reference. The call after that has to notice the object is gone and
  // answer false.
  std::weak_ptr<NativeSender> watch = sender;
  sender.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(admit(1000));
}

TEST(NativeSenderTest, JournalIsOffWithoutTheSetting) {
  CountingQueue queue;
  base::MemoryDefaults defaults;
  auto journal = std::make_shared<RecordingJournal>();
  auto sender = NativeSender::create(queue, defaults, journal, {});
  sender->start(kBadHost, "transport-1", kQuality, std::nullopt, false, AudioCodec::aac);
  // Read straight after start(), without running the queue: the journal is told about the session
  // during start() itself, and is told so even when diagnostics are off.
  EXPECT_EQ(journal->sessions, std::vector<bool>{false});
}

// Callbacks queued before the session ended are dropped on the main queue,
// whether the model tore the session down or released the object.
TEST(NativeSenderTest, CallbacksQueuedBeforeTheEndAreDropped) {
  for (bool release : {false, true}) {
    for (int round = 0; round < 20; ++round) {
      CountingQueue queue;
      base::MemoryDefaults defaults;
      auto sender = NativeSender::create(queue, defaults, nullptr, {});
      std::atomic<int> delivered{0};
      sender->onFailure = [&](const std::string&, CastFailureDisposition) { delivered.fetch_add(1); };
      sender->start(kBadHost, "transport-1", kQuality, std::nullopt, true, AudioCodec::aac);
      // Waits without running anything, so the failure is certain to be queued, and not yet
      // delivered, when the session ends.
      ASSERT_TRUE(queue.waitForPosts(1));
      if (release) {
        sender.reset();
      } else {
        sender->teardown();
      }
      // The queued task runs now. In the released case the sender no longer exists, so the task
      // has to find that out without touching it.
      queue.inner.runUntilIdle();
      EXPECT_EQ(delivered.load(), 0) << (release ? "released" : "torn down");
    }
  }
}

// The session ends at any moment of its start: nothing reaches the callbacks
// after the end, whatever was in flight.
TEST(NativeSenderTest, TeardownRacingTheSessionThread) {
  CountingQueue queue;
  base::MemoryDefaults defaults;
  int delivered = 0;
  for (int round = 0; round < 50; ++round) {
    auto sender = NativeSender::create(queue, defaults, nullptr, {});
    sender->onFailure = [&](const std::string&, CastFailureDisposition) { ++delivered; };
    sender->start(kBadHost, "transport-1", kQuality, std::nullopt, true, AudioCodec::aac);
    // Odd rounds give the session thread a chance to get ahead, even rounds tear down straight
    // away. Unlike the test above, nothing waits for the post, so the end may fall before, during
    // or after it.
    if (round % 2) std::this_thread::yield();
    sender->teardown();
    // Drained in each round because the rounds share one queue; a task left over would otherwise
    // run in a later round.
    queue.inner.runUntilIdle();
  }
  EXPECT_EQ(delivered, 0);
}

struct MappingCase {
  const char* what;
  std::int32_t kind;
  const char* a;
  const char* b;
  const char* message;
  // Which handlers the case installs. Kinds 3 and 5 go to onFailure, as end and retry, and fall
  // back to onError; kind 6 tries onFormatRefused first, then onFailure as an end, then onError.
  // With no handler set the event is dropped.
  bool withFailure, withFormatRefused, withError;
  std::vector<std::string> expected;
};

TEST(NativeSenderTest, EachKindReachesItsCallbackOnTheMainQueue) {
  // The cases below keep a pointer into this string, so it has to outlive them.
  const std::string telemetry = minimalTelemetry(12.5);
  const MappingCase cases[] = {
      {"message", 0, "transport-1", "urn:x-cast:com.google.cast.webrtc", "{}", true, true, true,
       {"message:transport-1|urn:x-cast:com.google.cast.webrtc|{}"}},
      {"message with null texts", 0, nullptr, nullptr, nullptr, true, true, true, {"message:||"}},
      {"ready", 1, "", "", "", true, true, true, {"ready"}},
      {"error ends", 3, "", "", "Erreur", true, true, true, {"failure:Erreur:end"}},
      {"fatal retries", 5, "", "", "Coupure", true, true, true, {"failure:Coupure:retry"}},
      {"format refused", 6, "", "", "Trop grand", true, true, true, {"refused:Trop grand"}},
      {"format refused, no handler", 6, "", "", "Trop grand", true, false, true, {"failure:Trop grand:end"}},
      {"error without onFailure", 3, "", "", "Erreur", false, true, true, {"error:Erreur"}},
      {"fatal without onFailure", 5, "", "", "Coupure", false, true, true, {"error:Coupure"}},
      {"format refused, only onError", 6, "", "", "Trop grand", false, false, true, {"error:Trop grand"}},
      {"failure with nothing set", 3, "", "", "Erreur", false, false, false, {}},
      {"telemetry", 4, "", "", telemetry.c_str(), true, true, true, {"telemetry:12.5"}},
      {"telemetry without round trip", 4, "", "", "{\"acceptedFrames\":1}", true, true, true, {}},
      {"unknown kind", 7, "", "", "x", true, true, true, {}},
      {"negative kind", -1, "", "", "x", true, true, true, {}},
  };
  for (const MappingCase& c : cases) {
    CountingQueue queue;
    base::MemoryDefaults defaults;
    auto journal = std::make_shared<RecordingJournal>();
    auto sender = NativeSender::create(queue, defaults, journal, {});
    Calls calls;
    sender->onMessage = [&](const std::string& a, const std::string& b, const std::string& m) {
      calls.note("message:" + a + "|" + b + "|" + m);
    };
    sender->onReady = [&] { calls.note("ready"); };
    sender->onTelemetry = [&](const SenderTelemetry& t) {
      // A stream prints 12.5, where std::to_string would give 12.500000 and miss the expected
      // line.
      std::ostringstream rtt;
      rtt << t.roundTripMilliseconds;
      calls.note("telemetry:" + rtt.str());
    };
    if (c.withFailure) {
      sender->onFailure = [&](const std::string& text, CastFailureDisposition d) {
        calls.note("failure:" + text + (d == CastFailureDisposition::end ? ":end" : ":retry"));
      };
    }
    if (c.withFormatRefused) sender->onFormatRefused = [&](const std::string& text) { calls.note("refused:" + text); };
    if (c.withError) sender->onError = [&](const std::string& text) { calls.note("error:" + text); };
    // The real session fails at once; its failure is seen first and the
    // session stays live until teardown.
    sender->start(kBadHost, "transport-1", kQuality, std::nullopt, true, AudioCodec::aac);
    ASSERT_TRUE(queue.waitForPosts(1));
    queue.inner.runUntilIdle();
    // Drops the real session's own failure, so that the log holds nothing but the injected event.
    calls.log.clear();

    // Called from a thread of its own, as a session would do. The join makes it sound to read the
    // log afterwards, and the log must still be empty because the queue has not run.
    std::thread native([&] { NativeSender::sessionCallback(sender.get(), c.kind, c.a, c.b, c.message); });
    native.join();
    EXPECT_TRUE(calls.log.empty()) << c.what << ": nothing before the main queue runs";
    queue.inner.runUntilIdle();
    EXPECT_EQ(calls.log, c.expected) << c.what;
    EXPECT_FALSE(calls.offMain) << c.what;
    // The journal gets the raw text even when it lacks required keys and no telemetry callback
    // follows, as in the case without a round trip. It is written off the main thread.
    if (c.kind == 4) {
      std::lock_guard guard(journal->mutex);
      ASSERT_EQ(journal->lines.size(), 1u) << c.what;
      EXPECT_EQ(journal->lines[0], c.message);
      EXPECT_NE(journal->threads[0], std::this_thread::get_id());
    }
    sender->teardown();
  }
}

TEST(NativeSenderTest, KeyFrameRequestRunsOnTheSenderThreadAtOnce) {
  CountingQueue queue;
  base::MemoryDefaults defaults;
  auto sender = NativeSender::create(queue, defaults, nullptr, {});
  std::atomic<int> requests{0};
  // Needs no lock: it is written before the native thread ends and read after the join.
  std::thread::id requestThread;
  sender->onKeyframe = [&] {
    requestThread = std::this_thread::get_id();
    requests.fetch_add(1);
  };
  sender->start(kBadHost, "transport-1", kQuality, std::nullopt, true, AudioCodec::aac);
  // The session's own failure has to be counted before postedBefore is read. Arriving later, it
  // would raise the count and look like a post made by the key frame request.
  ASSERT_TRUE(queue.waitForPosts(1));
  const int postedBefore = queue.posted.load();
  std::thread native([&] { NativeSender::sessionCallback(sender.get(), 2, "", "", ""); });
  // Taken before join(), after which the thread object no longer has an id.
  const std::thread::id nativeId = native.get_id();
  native.join();
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(requestThread, nativeId);
  EXPECT_EQ(queue.posted.load(), postedBefore);  // nothing for the main queue

  NativeSender::sessionCallback(nullptr, 2, "", "", "");  // no context: nothing
  EXPECT_EQ(requests.load(), 1);
}

}  // namespace
}  // namespace pelorin
