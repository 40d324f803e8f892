// The capture's side of the lab build's live tuning: what an apply does to
// the encoder (read-back, rollback), the forced key-frame schedule, and the
// whole path from the tuning file to the running encoder.
#include "capture/lab_encoder_tuning.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/virtual_main_queue.h"
#include "capture/screen_capture.h"
#include "platform/capture/sim/sim_capture_service.h"
#include "platform/display/sim/sim_display_server.h"
#include "platform/encoder/sim/sim_compression_session.h"
#include "support/temp_dir.h"

namespace pelorin::capture {
namespace {

using encoder::CopiedProperty;
using encoder::kNoError;
using encoder::kPropertyNotSupported;
using encoder::Property;
using encoder::PropertyValue;
using namespace std::chrono_literals;

// The scripts below return this for a set the encoder turns down, and the tests expect the same
// number back in propertyStatus or rollbackStatus.
constexpr encoder::Status kRefused = -12902;

// Answers each set and copy of the bit rate from its script, in order.
class ScriptedSession final : public encoder::CompressionSession {
 public:
  ScriptedSession(std::deque<encoder::Status> sets, std::deque<CopiedProperty> copies)
      : sets_(std::move(sets)), copies_(std::move(copies)) {}
  // The value is recorded before the status is looked up, so a refused rate still shows in
  // valuesSet. With the script used up, at(0) throws, so a set the case did not plan for fails the
  // test.
  encoder::Status setProperty(Property, const PropertyValue& value) override {
    valuesSet.push_back(std::get<std::int64_t>(value));
    const encoder::Status status = sets_.at(0);
    sets_.pop_front();
    return status;
  }
  // Works like setProperty: one scripted answer per copy, and an unplanned copy throws.
  CopiedProperty copyProperty(Property) override {
    CopiedProperty copied = copies_.at(0);
    copies_.pop_front();
    return copied;
  }
  encoder::Status prepareToEncodeFrames() override { return kNoError; }
  encoder::EncodeResult encodeFrame(std::shared_ptr<const video::Picture>, std::int64_t, std::int64_t, bool,
                                    std::uint64_t) override {
    return {};
  }
  encoder::Status completeFrames(std::optional<std::int64_t>) override { return kNoError; }
  void invalidate() override {}

  std::vector<std::int64_t> valuesSet;

 private:
  std::deque<encoder::Status> sets_;
  std::deque<CopiedProperty> copies_;
};

// A copy that succeeds and carries a value. The table also needs copies that fail, or succeed with
// no value, and spells those out.
CopiedProperty readBack(std::int64_t value) { return {kNoError, PropertyValue(value)}; }

// The two settings differ in revision, admission flag, rate and interval, so comparing `applied`
// with either one shows which was kept as a whole.
const LabTuningSettings kPrevious{1, 1, true, 8'000'000, 0};
const LabTuningSettings kRequested{1, 2, false, 6'000'000, 2};

TEST(LabVTLiveTuning, ApplyOutcomesAndTheirMaps) {
  using Statuses = std::map<std::string, std::int32_t>;
  struct Case {
    const char* name;
    LabTuningSettings requested;
    std::deque<encoder::Status> sets;
    std::deque<CopiedProperty> copies;
    std::string phase;
    // Empty when the restore failed too: neither the requested nor the previous settings can then
    // be claimed for the encoder.
    std::optional<LabTuningSettings> applied;
    // rollbackStatus stays empty when no restore was tried. A refused set has no bitRateReadback
    // entry, because nothing is read back after it.
    Statuses propertyStatus, rollbackStatus;
    // The rates asked of the encoder, in order: the requested one, then the previous one if a
    // restore was tried.
    std::vector<std::int64_t> valuesSet;
    // The interval in force afterwards: 2 when the request is kept, 0 from kPrevious whenever it
    // is rejected, even if the restore fails.
    double interval;
  };
  // Only the rate equals the previous one. The new interval must still be applied, with no call to
  // the session, whose empty scripts would throw.
  LabTuningSettings sameRate = kRequested;
  sameRate.bitRate = kPrevious.bitRate;
  // The read-back entry holds the status of the copy, not the verdict on its value. In the clamped
  // case 6'000'000 is set and 5'000'000 read back, so the entry is 0 and yet the request is
  // rejected; 8'000'000 is then set and read back, which gives rejectedRolledBack. A copy that is
  // not supported leaves the new rate accepted but unverified, while one that succeeds without a
  // value counts as a mismatch. A refused set is followed by a restore as well.
  const std::vector<Case> cases = {
      {"an unchanged rate asks nothing", sameRate, {}, {}, "applied", sameRate, {}, {}, {}, 2},
      {"read back within 0.0001", kRequested, {kNoError}, {readBack(6'000'000)}, "applied", kRequested,
       Statuses{{"bitRate", 0}, {"bitRateReadback", 0}}, {}, {6'000'000}, 2},
      {"cannot be read back", kRequested, {kNoError}, {{kPropertyNotSupported, std::nullopt}}, "acceptedUnverified",
       kRequested, Statuses{{"bitRate", 0}, {"bitRateReadback", kPropertyNotSupported}}, {}, {6'000'000}, 2},
      {"clamped by the encoder, restored", kRequested, {kNoError, kNoError},
       {readBack(5'000'000), readBack(8'000'000)}, "rejectedRolledBack", kPrevious,
       Statuses{{"bitRate", 0}, {"bitRateReadback", 0}}, Statuses{{"bitRate", 0}, {"bitRateReadback", 0}},
       {6'000'000, 8'000'000}, 0},
      {"nothing read back, restore unverified", kRequested, {kNoError, kNoError},
       {{kNoError, std::nullopt}, {kPropertyNotSupported, std::nullopt}}, "rejectedRollbackUnverified", kPrevious,
       Statuses{{"bitRate", 0}, {"bitRateReadback", 0}}, Statuses{{"bitRate", 0}, {"bitRateReadback", kPropertyNotSupported}},
       {6'000'000, 8'000'000}, 0},
      {"a refused set is undone", kRequested, {kRefused, kNoError}, {readBack(8'000'000)}, "rejectedRolledBack",
       kPrevious, Statuses{{"bitRate", kRefused}}, Statuses{{"bitRate", 0}, {"bitRateReadback", 0}},
       {6'000'000, 8'000'000}, 0},
      {"a restore that reads back another rate", kRequested, {kRefused, kNoError}, {readBack(7'000'000)},
       "rollbackFailed", std::nullopt, Statuses{{"bitRate", kRefused}},
       Statuses{{"bitRate", 0}, {"bitRateReadback", 0}}, {6'000'000, 8'000'000}, 0},
      {"a refused restore", kRequested, {kRefused, kRefused}, {}, "rollbackFailed", std::nullopt,
       Statuses{{"bitRate", kRefused}}, Statuses{{"bitRate", kRefused}}, {6'000'000, 8'000'000}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSession session(c.sets, c.copies);
    const LabTuningApplyResult result = LabVTLiveTuning::apply(c.requested, kPrevious, session);
    EXPECT_EQ(result.phase, c.phase);
    EXPECT_EQ(result.applied, c.applied);
    EXPECT_EQ(result.propertyStatus, c.propertyStatus);
    EXPECT_EQ(result.rollbackStatus, c.rollbackStatus);
    EXPECT_EQ(session.valuesSet, c.valuesSet);
    // The whole map is compared, so the interval must be its only entry; the admission flag is not
    // reported here.
    EXPECT_EQ(result.applicationSettings, (std::map<std::string, double>{{"keyframeIntervalSeconds", c.interval}}));
  }
}

TEST(LabKeyframeSchedule, ForcesAKeyFrameOnceTheIntervalHasPassedSinceTheLastOne) {
  LabKeyframeSchedule schedule;
  schedule.intervalSeconds = 2;
  EXPECT_FALSE(schedule.due(5'000'000)) << "nothing before the first key frame";
  schedule.keyFrame(1'000'000);
  // Frames every 1/30 s: the first at or after t + 2 s is due.
  std::vector<std::int64_t> due;
  // Adding 15 before dividing by 30 rounds to the nearest microsecond. Frame 59 falls on
  // 2'966'667, just too early, and frame 60 on exactly 3'000'000, so the comparison must include
  // equality.
  for (int i = 1; i <= 70; ++i) {
    const std::int64_t pts = 1'000'000 + (i * 1'000'000 + 15) / 30;
    if (schedule.due(pts)) {
      due.push_back(pts);
      // Reporting the key frame restarts the interval; without this, frames 61 to 70 would be due
      // as well.
      schedule.keyFrame(pts);
    }
  }
  EXPECT_EQ(due, (std::vector<std::int64_t>{3'000'000}));
  EXPECT_FALSE(schedule.due(2'999'999)) << "an earlier stamp never forces";
  schedule.keyFrame(2'000'000);
  EXPECT_EQ(schedule.lastKeyPTS, 3'000'000) << "the latest key frame stays";
  // An interval of 0 turns forcing off, even 97 s after the last key frame.
  schedule.intervalSeconds = 0;
  EXPECT_FALSE(schedule.due(100'000'000));
}

// The whole path on the scripted encoder: a tuning file in the lab folder
// reaches the running encoder, the sender's admission flag and the key-frame
// schedule, and the status file says so.
class LabTuningPath : public ::testing::Test {
 protected:
  // The identity decides whether live tuning runs at all; everything else is the same for each
  // capture. The callbacks write into the fixture, so a capture must not outlive it; the tests
  // keep theirs in local variables.
  std::unique_ptr<ScreenCapture> makeCapture(const std::string& identity) {
    ScreenCapture::Wiring wiring;
    wiring.mainQueue = &queue;
    wiring.service = service;
    wiring.uptime = [] { return std::uint64_t{1'000'000'000}; };
    wiring.encoderFactory = encoders;
    wiring.virtualClock = true;
    wiring.bundleIdentifier = identity;
    wiring.labFolder = folder.path();
    auto capture = std::make_unique<ScreenCapture>(wiring, std::map<std::string, std::string>{});
    capture->onAdmissionControlChanged = [this](bool enabled) { admission.push_back(enabled); };
    capture->onFrame = [this](const Bytes&, std::int64_t pts, bool key) {
      // Output arrives on another thread while the test polls framesSeen, so both sides take the
      // mutex.
      std::lock_guard lock(mutex);
      frames.emplace_back(pts, key);
    };
    return capture;
  }
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // test goes on.
  void writeInput(const std::string& text) { std::ofstream(folder.path() / "live-tuning.json") << text; }
  // The status file's record, once its revision is `revision`.
  Json::Value statusOf(std::int64_t revision) {
    // Real time, not the virtual clock: this loop sleeps without serving `queue`, so the status
    // has to be written without the main queue's help.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream file(folder.path() / "live-tuning-status.json");
      Json::Value record;
      std::string errors;
      Json::CharReaderBuilder reader;
      // A missing file, one that does not parse, or one with another revision counts as not there
      // yet and is tried again.
      if (file && Json::parseFromStream(reader, file, &record, &errors) && record["revision"].asInt64() == revision) {
        return record;
      }
      std::this_thread::sleep_for(10ms);
    }
    // On a timeout the record is null; its fields read as empty strings or zeros, so a check on
    // the phase fails instead of throwing.
    return {};
  }
  std::vector<std::pair<std::int64_t, bool>> framesSeen() {
    std::lock_guard lock(mutex);
    return frames;
  }

  pelorin::testing::TempDir folder;
  base::VirtualMainQueue queue;
  platform::SimDisplayServer displays;
  // Built from displays and queue, which therefore have to be declared above it.
  std::shared_ptr<platform::SimCaptureService> service = std::make_shared<platform::SimCaptureService>(displays, queue);
  std::shared_ptr<encoder::sim::SimEncoderFactory> encoders = std::make_shared<encoder::sim::SimEncoderFactory>();
  std::vector<bool> admission;  // on the capture queue, read after the status
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, bool>> frames;
};

// The rate differs from the 4'000'000 in the tuning files, so a retune is a real change, and a
// failed one has 8'000'000 to go back to.
const VideoQuality kQuality{"lab", 64, 32, 8'000'000, 30};

TEST_F(LabTuningPath, AFileRetunesTheRunningEncoderAndItsKeyFrames) {
  writeInput(R"({"version":1,"revision":1,"admissionEnabled":false,"bitRate":4000000,"keyframeIntervalSeconds":2})");
  auto capture = makeCapture("app.pelorin.mac.lab");
  capture->prepareEncoder(kQuality);
  const Json::Value status = statusOf(1);
  ASSERT_FALSE(status.isNull());
  // The scripted encoder reads back the rate it was given.
  EXPECT_EQ(status["result"]["phase"].asString(), "applied");
  EXPECT_EQ(status["result"]["propertyStatus"]["bitRate"].asInt(), 0);
  EXPECT_EQ(status["result"]["readback"]["bitRate"][0].asDouble(), 4'000'000);
  const auto journal = encoders->journal();
  ASSERT_FALSE(journal.properties.empty());
  EXPECT_EQ(journal.properties.back(), std::make_pair(Property::averageBitRate, PropertyValue(std::int64_t{4'000'000})));
  // The admission callback runs on the capture queue; waiting for that queue makes the vector
  // complete and free to read from this thread.
  capture->waitForQueueForTesting();
  EXPECT_EQ(admission, std::vector<bool>{false});
  const auto submissions = capture->submissionsForTesting();
  ASSERT_TRUE(submissions.labKeyframeSchedule);
  EXPECT_EQ(submissions.labKeyframeSchedule->intervalSeconds, 2);
  EXPECT_EQ(submissions.liveTuningConfiguration->bitRate, 4'000'000);

  // 3 s at 30 frames a second: the first is a key frame (a new encoder),
  // then one forced 2 s later.
  std::shared_ptr<const video::Picture> picture = video::Picture::make(64, 32);
  // Each picture waits for its output before the next goes in, so none is deferred or dropped for
  // coming too fast, and the stamps stay in order.
  for (int i = 0; i < 90; ++i) {
    const std::size_t before = framesSeen().size();
    capture->encode(picture, base::MediaTime::make(i, 30));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (framesSeen().size() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  std::vector<std::int64_t> keys;
  for (const auto& [pts, key] : framesSeen()) {
    if (key) keys.push_back(pts);
  }
  // Frame 60 is stamped 60/30 s, which is 2'000'000. The last one, frame 89, is below 3 s, so a
  // third key frame at 4 s is out of reach.
  EXPECT_EQ(keys, (std::vector<std::int64_t>{0, 2'000'000}));

  // A stopped capture has no schedule left.
  auto stopped = base::spawn(queue, capture->stop());
  // stop() needs the main queue, so it is served here until the task is done.
  ASSERT_TRUE(queue.runUntil([&] { return stopped.done(); }, 10s));
  EXPECT_FALSE(capture->submissionsForTesting().labKeyframeSchedule);
}

TEST_F(LabTuningPath, AFailedRollbackLeavesTheEncoderStateUnknownUntilTheNextEncoder) {
  auto capture = makeCapture("app.pelorin.mac.lab");
  capture->prepareEncoder(kQuality);
  ASSERT_EQ(statusOf(0)["result"]["phase"].asString(), "applied") << "no file: the defaults, nothing to change";
  // From now on the encoder refuses every rate, its own included.
  encoders->scriptProperty(Property::averageBitRate, kRefused);
  writeInput(R"({"version":1,"revision":1,"admissionEnabled":true,"bitRate":4000000,"keyframeIntervalSeconds":2})");
  const Json::Value failed = statusOf(1);
  EXPECT_EQ(failed["result"]["phase"].asString(), "rollbackFailed");
  EXPECT_EQ(failed["result"]["rollbackStatus"]["bitRate"].asInt(), kRefused);
  // Only the revision changes. With the encoder's rate unknown there is nothing to roll back to,
  // so the outcome is unknownEncoderState, not another attempt's result.
  writeInput(R"({"version":1,"revision":2,"admissionEnabled":true,"bitRate":4000000,"keyframeIntervalSeconds":2})");
  EXPECT_EQ(statusOf(2)["result"]["phase"].asString(), "unknownEncoderState");
  capture->waitForQueueForTesting();
  // Both files also carry admissionEnabled true, so a second entry here would mean that a failed
  // apply had reached the sender.
  EXPECT_EQ(admission, std::vector<bool>{true}) << "only the defaults' success tells the sender";
  EXPECT_EQ(capture->submissionsForTesting().labKeyframeSchedule->intervalSeconds, 0) << "a failed outcome leaves the key frames";
}

struct DiscardingSink final : PictureSink {
  void present(std::shared_ptr<const video::Picture>, base::MediaTime) override {}
};

TEST_F(LabTuningPath, OtherBuildsAndPictureSinksRunNoTuning) {
  writeInput(R"({"version":1,"revision":1,"admissionEnabled":false,"bitRate":4000000,"keyframeIntervalSeconds":2})");
  auto other = makeCapture("app.pelorin.mac");
  other->prepareEncoder(kQuality);
  EXPECT_FALSE(other->labLiveTuningEnabled());
  auto sinking = makeCapture("app.pelorin.mac.lab");
  // Set before prepareEncoder, so the lab identity alone would have allowed tuning and the sink is
  // what rules it out.
  sinking->pictureSink = std::make_shared<DiscardingSink>();
  sinking->prepareEncoder(kQuality);
  for (ScreenCapture* capture : {other.get(), sinking.get()}) {
    const auto submissions = capture->submissionsForTesting();
    EXPECT_FALSE(submissions.labKeyframeSchedule);
    EXPECT_FALSE(submissions.liveTuningConfiguration);
  }
  // A running instance would have polled and written its status at once.
  std::this_thread::sleep_for(100ms);
  // Both captures share this folder, so one check covers them both.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "live-tuning-status.json"));
}

}  // namespace
}  // namespace pelorin::capture
