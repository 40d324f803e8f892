// Preparation of the capture's video encoder on the scripted compression
// service: which sessions are asked for, how they are configured, what a
// refusal leaves behind, and the bookkeeping reset that goes with it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/virtual_main_queue.h"
#include "capture/screen_capture.h"
#include "cast/cast_error.h"
#include "platform/capture/sim/sim_capture_service.h"
#include "platform/display/sim/sim_display_server.h"
#include "platform/encoder/sim/sim_compression_session.h"
#include "support/log_capture.h"

namespace pelorin {
namespace {

using encoder::Property;
using encoder::PropertyValue;
using encoder::sim::SimEncoderFactory;

// Builds a ScreenCapture on simulated parts, calls prepareEncoder once or twice, and compares the
// traces it leaves. Those traces are the factory's journal of requests, the low-latency flags
// collected in `prepared`, the captured log lines and the submissionsForTesting snapshot. A thrown
// CastError becomes a string, so success and failure rows share one table and an empty string
// means prepared. Order matters: a case replaces `encoders` and scripts it first, because
// makeCapture wires in whichever factory the fixture holds at that moment.
const VideoQuality kHD{"hd720", 1280, 720, 4'000'000, 30};
const VideoQuality kFullHD{"fullHD1080", 1920, 1080, 8'000'000, 60};
const VideoQuality kUHD{"uhd2160", 3840, 2160, 20'000'000, 30};

// Members initialise in declaration order, so `queue` and `displays` must stay above `service`,
// whose initialiser uses both.
class EncoderPreparation : public ::testing::Test {
 protected:
  std::unique_ptr<ScreenCapture> makeCapture(std::map<std::string, std::string> environment = {}) {
    ScreenCapture::Wiring wiring;
    wiring.mainQueue = &queue;
    wiring.service = service;
    // The clock stands still at five seconds, in nanoseconds, so no result here depends on elapsed
    // time.
    wiring.uptime = [] { return std::uint64_t{5'000'000'000}; };
    wiring.encoderFactory = encoders;
    auto made = std::make_unique<ScreenCapture>(wiring, std::move(environment));
    // The callback keeps a pointer to the fixture. That holds because each test owns its capture
    // as a local, which is destroyed before the fixture.
    made->onEncoderPrepared = [this](bool lowLatency) { prepared.push_back(lowLatency); };
    return made;
  }

  // Runs one preparation and returns its message, or an empty string when nothing was thrown. Only
  // CastError is caught; another exception type escapes and fails the test.
  static std::string failureOf(ScreenCapture& capture, const VideoQuality& quality) {
    try {
      capture.prepareEncoder(quality);
    } catch (const CastError& error) {
      return error.what();
    }
    return "";
  }

  base::VirtualMainQueue queue;
  platform::SimDisplayServer displays;
  std::shared_ptr<platform::SimCaptureService> service = std::make_shared<platform::SimCaptureService>(displays, queue);
  std::shared_ptr<SimEncoderFactory> encoders = std::make_shared<SimEncoderFactory>();
  std::vector<bool> prepared;
  testing::LogCapture log;
};

TEST_F(EncoderPreparation, SpecificationsAreTriedInOrderAndTheKeptOneDecidesLowLatency) {
  using Spec = encoder::EncoderSpecification;
  // The two specifications differ only in the second flag, so that flag alone tells the
  // low-latency request from the plain one.
  const Spec lowLatency{true, true}, plain{true, false};
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    // Scripted answers are used up in order, and a create beyond the script succeeds. With
    // {{-12902}} the low-latency request is refused and the plain one that follows gets a session.
    std::vector<encoder::sim::CreateScript> creates;
    std::vector<Spec> asked;
    std::string failure;  // empty: prepared
    // Read only for rows that prepare, so the failing rows leave it at the default.
    bool lowLatency = false;
  };
  const std::vector<Case> cases = {
      {"low latency accepted", {}, {}, {lowLatency}, "", true},
      {"plain only when asked exactly", {{"ORVANTA_PLAIN_ENCODER", "1"}}, {}, {plain}, "", false},
      {"any other value keeps low latency", {{"ORVANTA_PLAIN_ENCODER", "true"}}, {}, {lowLatency}, "", true},
      {"low latency refused", {}, {{-12902}}, {lowLatency, plain}, "", false},
      {"a status 0 without a session moves on", {}, {{0, true}}, {lowLatency, plain}, "", false},
      {"both refused: the last status", {}, {{-12902}, {-12908}}, {lowLatency, plain},
       "L’encodeur H.264 ne peut pas démarrer (-12908)"},
      {"plain refused", {{"ORVANTA_PLAIN_ENCODER", "1"}}, {{-7}}, {plain},
       "L’encodeur H.264 ne peut pas démarrer (-7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new factory per row keeps the journal to this row's requests and drops answers left over
    // from the previous script.
    encoders = std::make_shared<SimEncoderFactory>();
    encoders->scriptCreates(c.creates);
    prepared.clear();
    log.clear();
    auto capture = makeCapture(c.environment);
    EXPECT_EQ(failureOf(*capture, kHD), c.failure);
    std::vector<Spec> asked;
    // Falling back may change the specification only: codec and size must be the same on each
    // attempt.
    for (const auto& request : encoders->journal().creates) {
      asked.push_back(request.specification);
      EXPECT_EQ(request.codec, encoder::Codec::h264);
      EXPECT_EQ(request.width, 1280);
      EXPECT_EQ(request.height, 720);
    }
    // Comparing whole lists checks order and number at once, so an extra attempt after an accepted
    // one fails here.
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(capture->hasEncoder(), c.failure.empty());
    EXPECT_EQ(capture->running(), c.failure.empty());
    if (c.failure.empty()) {
      // One element means exactly one notification, carrying the flag of the specification that
      // was kept, not of the one first asked for.
      EXPECT_EQ(prepared, std::vector<bool>{c.lowLatency});
      // No row scripts the hardware property, and the simulated factory's own answer then reads as
      // "logiciel".
      EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("Orvanta: encodeur H.264 1280x720 à 30 i/s, logiciel, "
                                                                  "spécification ") +
                                                      (c.lowLatency ? "faible latence"
                                                                    : "standard, sans faible latence")});
    } else {
      // A failed preparation must stay silent: its only sign is the exception.
      EXPECT_TRUE(prepared.empty());
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST_F(EncoderPreparation, PropertiesAreSetInOrderForEachCodec) {
  // The key-frame interval is the frame rate times 3600 seconds: 60 * 3600 = 216000 frames, the
  // same hour that the duration property gives in seconds.
  const std::vector<std::pair<Property, PropertyValue>> h264 = {
      {Property::realTime, true},
      {Property::allowFrameReordering, false},
      {Property::maxFrameDelayCount, std::int64_t{0}},
      {Property::profileLevel, encoder::ProfileLevel::h264BaselineAutoLevel},
      {Property::averageBitRate, std::int64_t{8'000'000}},
      {Property::expectedFrameRate, std::int64_t{60}},
      {Property::maxKeyFrameInterval, std::int64_t{60 * 3600}},
      {Property::maxKeyFrameIntervalDuration, std::int64_t{3600}},
  };
  // HEVC differs from H.264 in its profile and in one extra setting, the reference buffer count,
  // which comes between the profile and the bit rate.
  const std::vector<std::pair<Property, PropertyValue>> hevc = {
      {Property::realTime, true},
      {Property::allowFrameReordering, false},
      {Property::maxFrameDelayCount, std::int64_t{0}},
      {Property::profileLevel, encoder::ProfileLevel::hevcMainAutoLevel},
      {Property::referenceBufferCount, std::int64_t{1}},
      {Property::averageBitRate, std::int64_t{20'000'000}},
      {Property::expectedFrameRate, std::int64_t{30}},
      {Property::maxKeyFrameInterval, std::int64_t{30 * 3600}},
      {Property::maxKeyFrameIntervalDuration, std::int64_t{3600}},
  };
  for (const auto& [quality, codec, expected] : {std::tuple{kFullHD, encoder::Codec::h264, h264},
                                                 std::tuple{kUHD, encoder::Codec::hevc, hevc}}) {
    SCOPED_TRACE(quality.rawValue);
    encoders = std::make_shared<SimEncoderFactory>();
    auto capture = makeCapture();
    ASSERT_EQ(failureOf(*capture, quality), "");
    const auto journal = encoders->journal();
    // Must be an ASSERT, since the next line indexes the first request.
    ASSERT_EQ(journal.creates.size(), 1u);
    EXPECT_EQ(journal.creates[0].codec, codec);
    // The full sequence is compared, so a setting that is added, left out or moved in
    // prepareEncoder fails here and needs the lists above updated.
    EXPECT_EQ(journal.properties, expected);
    EXPECT_EQ(journal.prepares, 1);
  }
}

TEST_F(EncoderPreparation, RefusedSettingsInvalidateTheSessionUnlessTolerated) {
  struct Case {
    const char* name;
    VideoQuality quality;
    Property property;
    encoder::Status status;
    std::string failure;  // empty: prepared
  };
  // Tolerance depends on property, status and codec together. The frame delay may fail with -12900
  // but not with -12902, and the interval duration may fail with -12900 for HEVC but not for
  // H.264.
  const std::vector<Case> cases = {
      {"frame delay unsupported", kFullHD, Property::maxFrameDelayCount, -12900, ""},
      {"frame delay refused otherwise", kFullHD, Property::maxFrameDelayCount, -12902,
       "Réglage de l’encodeur refusé (-12902)"},
      {"reordering unsupported", kFullHD, Property::allowFrameReordering, -12900,
       "Réglage de l’encodeur refusé (-12900)"},
      {"interval duration unsupported, HEVC", kUHD, Property::maxKeyFrameIntervalDuration, -12900, ""},
      {"interval duration unsupported, H.264", kFullHD, Property::maxKeyFrameIntervalDuration, -12900,
       "Réglage de l’encodeur refusé (-12900)"},
      {"reference buffers refused, HEVC", kUHD, Property::referenceBufferCount, -12902, ""},
      {"bit rate refused", kUHD, Property::averageBitRate, -12911, "Réglage de l’encodeur refusé (-12911)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    encoders = std::make_shared<SimEncoderFactory>();
    encoders->scriptProperty(c.property, c.status);
    prepared.clear();
    auto capture = makeCapture();
    EXPECT_EQ(failureOf(*capture, c.quality), c.failure);
    EXPECT_EQ(capture->hasEncoder(), c.failure.empty());
    // Counted while the capture is still alive, so the one invalidation comes from the failed
    // preparation and not from tearing the capture down.
    EXPECT_EQ(encoders->journal().invalidations, c.failure.empty() ? 0 : 1);
    EXPECT_EQ(prepared.size(), c.failure.empty() ? 1u : 0u);
    EXPECT_EQ(capture->running(), c.failure.empty());
  }

  // The same goes for a session that cannot prepare; a new preparation may follow.
  encoders = std::make_shared<SimEncoderFactory>();
  encoders->scriptPrepare(-12911);
  auto capture = makeCapture();
  EXPECT_EQ(failureOf(*capture, kHD), "L’encodeur H.264 n’est pas prêt");
  EXPECT_FALSE(capture->hasEncoder());
  EXPECT_EQ(encoders->journal().invalidations, 1);
  // The same capture and factory are kept. Had the failure left the capture marked as started,
  // this call would be refused as already running.
  encoders->scriptPrepare(0);
  EXPECT_EQ(failureOf(*capture, kHD), "");
}

TEST_F(EncoderPreparation, ASecondPreparationLeavesTheRunningSessionAlone) {
  auto capture = makeCapture();
  ASSERT_EQ(failureOf(*capture, kHD), "");
  const auto before = capture->submissionsForTesting();
  // UHD is chosen because its reset would show: the frame limit would go from 2'097'152 to
  // 8'388'608 and the epoch would rise by one.
  EXPECT_EQ(failureOf(*capture, kUHD), "L’encodeur est déjà démarré");
  const auto after = capture->submissionsForTesting();
  EXPECT_TRUE(capture->hasEncoder());
  EXPECT_EQ(encoders->journal().creates.size(), 1u);
  EXPECT_EQ(encoders->journal().invalidations, 0);
  EXPECT_EQ(after.encoderEpoch, before.encoderEpoch);
  EXPECT_EQ(after.maximumFrameBytes, before.maximumFrameBytes);
  EXPECT_EQ(prepared.size(), 1u);
}

TEST_F(EncoderPreparation, TheResetFollowsTheQuality) {
  struct Case {
    VideoQuality quality;
    base::MediaTime frameDuration;
    std::int64_t maximumFrameBytes;
    std::int64_t keyFrameInterval;
  };
  // The byte limit grows by 2'097'152 for each started 1080p picture. UHD has 8'294'400 pixels,
  // exactly four such pictures, hence 8'388'608; 1922x1080 has 2'075'760, just over one, hence two
  // units. Smaller pictures still get one full unit.
  const std::vector<Case> cases = {
      {kUHD, base::MediaTime::make(1, 30), 8'388'608, 30 * 3600},
      {kFullHD, base::MediaTime::make(1, 60), 2'097'152, 60 * 3600},
      {{"small", 640, 360, 1'000'000, 24}, base::MediaTime::make(1, 24), 2'097'152, 24 * 3600},
      // Just above one 1080p picture: two units.
      {{"odd", 1922, 1080, 1'000'000, 30}, base::MediaTime::make(1, 30), 4'194'304, 30 * 3600},
      // A rate below 1 counts as 1 for the duration and the key-frame interval.
      {{"still", 1280, 720, 1'000'000, 0}, base::MediaTime::make(1, 1), 2'097'152, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quality.rawValue);
    encoders = std::make_shared<SimEncoderFactory>();
    auto capture = makeCapture();
    // Taken before preparing because the epoch is checked as a step of one, not as a fixed number.
    const auto before = capture->submissionsForTesting();
    ASSERT_EQ(failureOf(*capture, c.quality), "");
    const auto after = capture->submissionsForTesting();
    // Value and timescale are compared separately, so an equal duration written as 2/60 would not
    // pass for 1/30.
    EXPECT_EQ(after.frameDuration.value, c.frameDuration.value);
    EXPECT_EQ(after.frameDuration.timescale, c.frameDuration.timescale);
    EXPECT_EQ(after.maximumFrameBytes, c.maximumFrameBytes);
    EXPECT_TRUE(after.forceKey);
    EXPECT_EQ(after.encoderEpoch, before.encoderEpoch + 1);
    // Both rates keep the raw quality value: for "still" they are 0, although the duration and
    // key-frame interval count the rate as 1.
    EXPECT_EQ(after.frameRateCap, c.quality.frameRate);
    EXPECT_EQ(after.cursorFrameRate, c.quality.frameRate);
    EXPECT_EQ(after.sent, 0);
    EXPECT_EQ(after.dropped, 0);
    // Without this flag the loop would pass unnoticed if the interval were never set.
    bool intervalSeen = false;
    for (const auto& [key, value] : encoders->journal().properties) {
      if (key != Property::maxKeyFrameInterval) continue;
      EXPECT_EQ(std::get<std::int64_t>(value), c.keyFrameInterval);
      intervalSeen = true;
    }
    EXPECT_TRUE(intervalSeen);
  }
}

TEST_F(EncoderPreparation, TheHardwareFlagNamesTheEncoderKind) {
  struct Case {
    encoder::CopiedProperty answer;
    const char* kind;
  };
  // Only a boolean with status 0 names a kind. An integer 1 is not read as true, and a missing
  // value or an error status gives "inconnu" without failing the preparation.
  const std::vector<Case> cases = {
      {{0, PropertyValue{true}}, "matériel"},
      {{0, PropertyValue{false}}, "logiciel"},
      {{0, std::nullopt}, "inconnu"},
      {{0, PropertyValue{std::int64_t{1}}}, "inconnu"},
      {{-12900, std::nullopt}, "inconnu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    encoders = std::make_shared<SimEncoderFactory>();
    encoders->scriptCopy(Property::usingHardwareAcceleratedVideoEncoder, c.answer);
    log.clear();
    auto capture = makeCapture();
    ASSERT_EQ(failureOf(*capture, kUHD), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("Orvanta: encodeur HEVC 3840x2160 à 30 i/s, ") + c.kind +
                                                    ", spécification faible latence"});
  }
}

// Its presence on the capture is what matters to the test, so it drops what it is given.
class DiscardingSink final : public PictureSink {
 public:
  void present(std::shared_ptr<const video::Picture>, base::MediaTime) override {}
};

TEST_F(EncoderPreparation, WithAPictureSinkOnlyTheBookkeepingIsReset) {
  auto capture = makeCapture();
  // Set before prepareEncoder, which goes without an encoder session when a sink is present.
  capture->pictureSink = std::make_shared<DiscardingSink>();
  // Two rounds show that preparing again is allowed with a sink, where a running encoder would
  // refuse it. The epoch reads 1 and then 2, so each call resets the bookkeeping.
  for (std::uint64_t round = 1; round <= 2; ++round) {
    ASSERT_EQ(failureOf(*capture, kUHD), "");
    const auto state = capture->submissionsForTesting();
    EXPECT_EQ(state.encoderEpoch, round);
    EXPECT_EQ(state.maximumFrameBytes, 8'388'608);
    EXPECT_EQ(state.cursorFrameRate, 30);
    EXPECT_TRUE(state.forceKey);
  }
  // The capture counts as running although it has no encoder, so hasEncoder and running are not
  // interchangeable.
  EXPECT_FALSE(capture->hasEncoder());
  EXPECT_TRUE(capture->running());
  EXPECT_TRUE(encoders->journal().creates.empty());
  EXPECT_TRUE(prepared.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(EncoderPreparation, WithoutAnEncoderServiceNothingStarts) {
  // Cleared before makeCapture so that the wiring receives a null factory. Preparation must report
  // this as a CastError with status -12908 rather than dereference it.
  encoders = nullptr;
  auto capture = makeCapture();
  EXPECT_EQ(failureOf(*capture, kHD), "L’encodeur H.264 ne peut pas démarrer (-12908)");
  EXPECT_FALSE(capture->running());
}

}  // namespace
}  // namespace pelorin
