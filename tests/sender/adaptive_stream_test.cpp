/*
 * Drives the adaptive stream and its parts with made-up telemetry, one record for each second of a
 * link. Tables of cases check the parts alone: the two governors, the strain check, the percentile
 * and the delay estimator. The later tests feed a whole stream through strings of 's' and 'c'
 * seconds and compare the decisions it returns. Order matters throughout: telemetry counters are
 * cumulative, so a record has meaning against the one before it, and the first four records of a
 * stream are warm-up. That is why many tests feed "cccc" before they expect anything.
 */
#include "sender/adaptive_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace pelorin {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of the type and not in the unnamed one below. It writes just the fields that are set: an empty
// decision appears as "{ }", and a failed comparison shows at once which field differs.
void PrintTo(const AdaptiveStream::Decision& d, std::ostream* os) {
  auto field = [&](const char* name, const std::optional<std::int64_t>& v) {
    if (v) *os << name << "=" << *v << " ";
  };
  *os << "{ ";
  field("bitRate", d.bitRate);
  field("playoutDelay", d.playoutDelay);
  field("extraDelay", d.extraDelay);
  field("remembered", d.remembered);
  field("floor", d.floor);
  field("frameRate", d.frameRate);
  *os << "}";
}

namespace {

using Decision = AdaptiveStream::Decision;
using std::nullopt;

// One second of a link: cumulative counters carry over from record to record.
struct Link {
  // Tests change this record directly between seconds. A changed value stays in force for the
  // records that follow, as a real counter or a lasting round trip would.
  SenderTelemetry now;
  Link() {
    // A link with room to spare: 40 ms in flight is a tenth of the 400 ms limit, and 20 ms becomes
    // the round-trip baseline that later records are measured against.
    now.roundTripMilliseconds = 20;
    now.estimatedBandwidthBitsPerSecond = 10'000'000;
    now.maxInFlightMilliseconds = 400;
    now.peakInFlightMilliseconds = 40;
  }
  SenderTelemetry calm() { return now; }
  // One more drop in the cumulative count makes this second strained. The count is not taken back,
  // so a calm record after it shows no new drop and reads as calm again.
  SenderTelemetry strained() {
    now.congestionDrops += 1;
    return now;
  }
  // 's' strained, 'c' calm.
  SenderTelemetry next(char kind) { return kind == 's' ? strained() : calm(); }
};

// Returns one decision for each character, at the same index, so a test can say which second
// brought which move. Link and stream are taken by reference: a second call carries on where the
// first ended, with the warm-up already used up.
std::vector<Decision> feed(AdaptiveStream& stream, Link& link, const std::string& seconds) {
  std::vector<Decision> out;
  for (char kind : seconds) out.push_back(stream.observe(link.next(kind)));
  return out;
}

// Legacy stands for what the cases call the earlier profile, and pinned for a delay that must not
// move. Both default to false, so a plain call gives the current profile with the delay free to
// adapt, at a maximum of 4 Mbit/s.
AdaptiveStream reactiveStream(std::int64_t delay, std::optional<std::int64_t> floor = nullopt, bool legacy = false,
                              bool pinned = false) {
  return AdaptiveStream(CastPriority::reactive, 4'000'000, delay, floor, 1, pinned, legacy);
}

// A cut takes 30 % and blocks the next record from cutting; three calm records in a row add 12 %
// of the maximum. From 4,000,000 the cuts give 2,800,000, then 1,960,000, then 1,372,000 raised to
// the minimum of 1,600,000; the climb then adds 480,000 a step.
TEST(AdaptiveStreamTest, BitrateGovernor) {
  struct Case {
    std::int64_t maximum;
    double fraction;
    // The fraction of the maximum, but not under 1,500,000 and not over the maximum itself. For
    // 2,000,000 × 0.4 = 800,000 the minimum is 1,500,000; a maximum of 1,000,000 is its own
    // minimum, so that governor cannot move.
    std::int64_t minimum;
    std::string seconds;
    std::vector<std::optional<std::int64_t>> expected;
  };
  const Case cases[] = {
      {4'000'000, 0.4, 1'600'000, "ssssscccccc",
       {2'800'000, nullopt, 1'960'000, nullopt, 1'600'000, nullopt, nullopt, 2'080'000, nullopt, nullopt, 2'560'000}},
      {2'000'000, 0.4, 1'500'000, "sssc", {1'500'000, nullopt, nullopt, nullopt}},
      {1'000'000, 0.4, 1'000'000, "ssscccc", {nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt}},
      // Strain at the minimum cuts nothing but restarts the calm streak.
      {4'000'000, 0.5, 2'000'000, "sssccsccc",
       {2'800'000, nullopt, 2'000'000, nullopt, nullopt, nullopt, nullopt, nullopt, 2'480'000}},
      {4'000'000, 1.0, 4'000'000, "sss", {nullopt, nullopt, nullopt}},
  };
  for (const Case& c : cases) {
    AdaptiveStream::BitrateGovernor g(c.maximum, c.fraction);
    EXPECT_EQ(g.minimum, c.minimum) << c.maximum;
    EXPECT_EQ(g.current, c.maximum);
    std::vector<std::optional<std::int64_t>> got;
    for (char kind : c.seconds) got.push_back(g.update(kind == 's'));
    EXPECT_EQ(got, c.expected) << c.maximum << " " << c.seconds;
  }
}

// The steps are those of 60, 30, 20 and 15 that lie between the lowest rate and the maximum, so a
// maximum of 25 starts at 20. When none fits, as with 24 and a lowest of 30, the maximum is the
// single step.
TEST(AdaptiveStreamTest, FrameRateGovernorSteps) {
  struct Case {
    std::int64_t maximum, lowest;
    std::vector<std::int64_t> steps;
  };
  for (const Case& c : {Case{30, 30, {30}}, Case{60, 15, {60, 30, 20, 15}}, Case{25, 15, {20, 15}},
                        Case{24, 30, {24}}, Case{30, 15, {30, 20, 15}}}) {
    AdaptiveStream::FrameRateGovernor g(c.maximum, c.lowest);
    EXPECT_EQ(g.steps, c.steps) << c.maximum << "/" << c.lowest;
    EXPECT_EQ(g.current, c.steps.front());
  }
  AdaptiveStream::FrameRateGovernor single(30, 30);
  // With a single step there is nowhere to go, so neither strain nor a long calm may yield a
  // decision.
  for (char kind : std::string("sssscccccccccc")) EXPECT_EQ(single.update(kind == 's'), nullopt);
}

TEST(AdaptiveStreamTest, FrameRateGovernorCutsAtOnceAndClimbsSlowerAfterEachCut) {
  AdaptiveStream::FrameRateGovernor g(60, 15);
  struct Step {
    char kind;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Step> steps = {
      {'s', 30}, {'s', nullopt}, {'s', nullopt}, {'s', 20},  // next cut 3 records later
      {'c', nullopt}, {'c', nullopt}, {'c', nullopt}, {'c', nullopt}, {'c', nullopt}, {'c', nullopt},
      {'c', nullopt}, {'c', nullopt}, {'c', nullopt}, {'c', 30},  // two cuts so far: 10 calm records
      {'c', nullopt}, {'c', nullopt}, {'c', nullopt}, {'c', nullopt}, {'c', nullopt}, {'c', nullopt},
      {'c', nullopt}, {'c', nullopt}, {'c', nullopt}, {'c', 60}, {'c', nullopt},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(g.update(steps[i].kind == 's'), steps[i].expected) << i;
  // Counts cuts and is not reduced by the two climbs before it. This is what keeps the wait at 10
  // calm records for the second climb too.
  EXPECT_EQ(g.stepsDown, 2);

  AdaptiveStream::FrameRateGovernor once(60, 15);
  EXPECT_EQ(once.update(true), 30);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(once.update(false), nullopt);
  EXPECT_EQ(once.update(false), 60);  // one cut: 5 calm records

  AdaptiveStream::FrameRateGovernor many(60, 15);
  for (int cut = 0; cut < 9; ++cut) {
    // Putting the rate back to the top and clearing the cooldown makes each pass a real cut.
    // Without the reset the governor would run out of steps after three cuts and the climb wait
    // would stop growing too early.
    many.current = 60;
    many.cooldown = 0;
    many.update(true);
  }
  // Counts the records without a decision; the one that climbs ends the loop uncounted, hence the
  // + 1 below. The wait doubles from 5 with each cut, so nine cuts would ask for 5 × 256 = 1,280
  // records without the limit.
  int calm = 0;
  while (!many.update(false)) ++calm;
  EXPECT_EQ(calm + 1, 160);  // the climb wait stops growing at 160 records
}

TEST(AdaptiveStreamTest, WarmUpIgnoresTheFirstFourRecords) {
  AdaptiveStream stream = reactiveStream(200);
  Link link;
  link.now.roundTripMilliseconds = 30;
  // The first record has nothing to be compared with. It sets the round-trip baseline and becomes
  // the previous record, but adds no sample to the estimator; the next three do, which gives the
  // size of 3 below.
  EXPECT_EQ(stream.observe(link.strained()), Decision{});
  EXPECT_EQ(stream.health().baselineRTT, 30.0);
  EXPECT_TRUE(stream.health().previous);
  EXPECT_TRUE(stream.estimator().rtts.empty());
  for (const Decision& d : feed(stream, link, "sss")) EXPECT_EQ(d, Decision{});
  EXPECT_EQ(stream.estimator().rtts.size(), 3u);
  // The fifth record is the first that may act. The strain during the warm-up left no trace in the
  // governor, so this is a first cut: 4,000,000 × 0.7.
  EXPECT_EQ(stream.observe(link.strained()), Decision{.bitRate = 2'800'000});
}

// A round trip of 0 means no measurement. Taken as a real value it would become a baseline of 0
// and make later round trips look high. Without samples there is no required delay, so the ten
// calm records bring no probe although the delay of 200 leaves room for one.
TEST(AdaptiveStreamTest, ZeroRoundTripIsIgnored) {
  AdaptiveStream stream = reactiveStream(200);
  Link link;
  link.now.roundTripMilliseconds = 0;
  feed(stream, link, "cccc");
  EXPECT_FALSE(stream.health().baselineRTT);
  EXPECT_TRUE(stream.estimator().rtts.empty());
  EXPECT_FALSE(stream.requiredMilliseconds());
  for (const Decision& d : feed(stream, link, "cccccccccc")) EXPECT_EQ(d, Decision{});
}

// Each case changes one figure against a calm reference record, so the cause of the strain is
// certain. Pairs of cases mark the limits: 15 retransmissions pass and 16 do not, and 360 ms in
// flight is exactly 90 % of the 400 ms limit while 359 is below it.
TEST(AdaptiveStreamTest, StrainCauses) {
  struct Case {
    const char* what;
    void (*change)(SenderTelemetry&);
    bool legacy;
    bool strained;
  };
  const Case cases[] = {
      {"nothing new", [](SenderTelemetry&) {}, false, false},
      {"queue drop", [](SenderTelemetry& t) { t.queueDrops += 1; }, false, true},
      {"dependency drop", [](SenderTelemetry& t) { t.dependencyDrops += 1; }, false, true},
      {"payload drop", [](SenderTelemetry& t) { t.payloadDrops += 1; }, false, true},
      {"key-frame request", [](SenderTelemetry& t) { t.keyframeRequests += 1; }, false, true},
      {"15 retransmissions are tolerated", [](SenderTelemetry& t) { t.retransmittedPackets += 15; }, false, false},
      {"16 retransmissions", [](SenderTelemetry& t) { t.retransmittedPackets += 16; }, false, true},
      // 20 ms baseline, delay 200: more than 80 ms above the baseline is high.
      {"round trip 99", [](SenderTelemetry& t) { t.roundTripMilliseconds = 99; }, false, false},
      {"round trip 110", [](SenderTelemetry& t) { t.roundTripMilliseconds = 110; }, false, true},
      {"in flight at 90 % of the limit", [](SenderTelemetry& t) { t.peakInFlightMilliseconds = 360; }, false, true},
      {"in flight below 90 %", [](SenderTelemetry& t) { t.peakInFlightMilliseconds = 359; }, false, false},
      {"no in-flight limit", [](SenderTelemetry& t) { t.maxInFlightMilliseconds = 0; t.peakInFlightMilliseconds = 500; },
       false, false},
      {"late frames", [](SenderTelemetry& t) { t.lateAtEnqueueFrames = 3; }, false, true},
      {"late frames, earlier profile", [](SenderTelemetry& t) { t.lateAtEnqueueFrames = 3; }, true, false},
  };
  for (const Case& c : cases) {
    AdaptiveStream::TransportHealth health;
    health.readsLateness = !c.legacy;
    Link link;
    // With no earlier record there is no difference to judge, so the answer is nullopt and not
    // false. The call is needed all the same: it stores the reference for the changed record.
    EXPECT_EQ(health.isStrained(link.calm(), 200), nullopt);
    SenderTelemetry record = link.calm();
    c.change(record);
    EXPECT_EQ(health.isStrained(record, 200), c.strained) << c.what;
  }

  AdaptiveStream::TransportHealth health;
  // Retransmissions are judged against this allowance, and reaching it is still tolerated: 60 new
  // ones against 15 × 4 = 60 is calm.
  health.retransmitAllowance = 15 * 4;
  Link link;
  health.isStrained(link.calm(), 200);
  link.now.retransmittedPackets += 60;
  EXPECT_EQ(health.isStrained(link.calm(), 200), false);
}

// Two separate signs make a record late. Three late frames are enough alone. Otherwise playout
// reports and a known receiver delay are both needed, and then the low figure must be under half
// that delay: with 200 ms, 90 is late and 100 is not. A high figure of only 15 ms does not count.
TEST(AdaptiveStreamTest, PlaysLate) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> lateFrames, reports, receiverDelay;
    std::optional<double> high, low;
    bool late;
  };
  const Case cases[] = {
      {"three late frames", 3, nullopt, nullopt, nullopt, nullopt, true},
      {"two late frames", 2, nullopt, nullopt, nullopt, nullopt, false},
      {"played with little margin", nullopt, 4, 200, 40, 90, true},
      {"low absent counts as 0", nullopt, 4, 200, 40, nullopt, true},
      {"margin half the delay", nullopt, 4, 200, 40, 100, false},
      {"spread 15 ms", nullopt, 4, 200, 15, 10, false},
      {"no reports", nullopt, 0, 200, 40, 10, false},
      {"receiver delay unknown", nullopt, 4, nullopt, 40, 10, false},
  };
  for (const Case& c : cases) {
    SenderTelemetry t;
    t.lateAtEnqueueFrames = c.lateFrames;
    t.videoPlayoutReports = c.reports;
    t.receiverVideoPlayoutDelayMilliseconds = c.receiverDelay;
    t.videoPlayoutHighMilliseconds = c.high;
    t.videoPlayoutLowMilliseconds = c.low;
    EXPECT_EQ(AdaptiveStream::TransportHealth::playsLate(t), c.late) << c.what;
  }
}

TEST(AdaptiveStreamTest, Percentile) {
  using E = AdaptiveStream::DelayEstimator;
  // An empty sample gives 0 rather than reading past the end, and a single value answers for any
  // of the fractions tried.
  EXPECT_EQ(E::percentile({}, 0.5), 0);
  for (double q : {0.0, 0.5, 0.9, 1.0}) EXPECT_EQ(E::percentile({5}, q), 5);
  std::vector<double> fifteen;
  // Filled from 150 down to 10 so that a missing sort would show. The results match a rank rounded
  // up: 0.5 × 15 gives the 8th value, 80; 0.9 gives the 14th, 140; 0.95 gives the 15th, 150.
  for (int i = 15; i >= 1; --i) fifteen.push_back(i * 10);
  EXPECT_EQ(E::percentile(fifteen, 0.5), 80);
  EXPECT_EQ(E::percentile(fifteen, 0.9), 140);
  EXPECT_EQ(E::percentile(fifteen, 0.95), 150);
  EXPECT_EQ(E::percentile({10, 30, 20}, 0.5), 20);
}

TEST(AdaptiveStreamTest, EstimatorKeepsFifteenNewestAndCountsCaptureAgeOnlyInReferenceMode) {
  AdaptiveStream::DelayEstimator e;
  SenderTelemetry t;
  t.estimatedBandwidthBitsPerSecond = 0;  // the send time assumes 10 Mbit/s
  // 12,500 bytes are 100,000 bits, which take 10 ms at the assumed 10 Mbit/s.
  t.peakAcceptedDeltaFrameBytes = 12'500;
  t.videoEnqueueAgeP95Milliseconds = 7;
  for (int i = 1; i <= 20; ++i) {
    t.roundTripMilliseconds = i;
    // Odd records are in reference mode, so 10 of the 20 carry a capture age that counts. All ten
    // are kept, although only seven of them fall among the 15 newest records: the ages have a
    // window of their own.
    t.referenceMode = i % 2;
    e.add(t);
  }
  ASSERT_EQ(e.rtts.size(), 15u);
  EXPECT_EQ(e.rtts.front(), 6);
  EXPECT_EQ(e.rtts.back(), 20);
  EXPECT_DOUBLE_EQ(e.sendTimes.back(), 10);
  EXPECT_EQ(e.captureAges.size(), 10u);
  // 1.5 × p95 + p90 send + p90 capture + 20.
  EXPECT_DOUBLE_EQ(*e.required(), 1.5 * 20 + 10 + 7 + 20);

  AdaptiveStream::DelayEstimator earlier;
  earlier.countsCaptureAge = false;
  t.referenceMode = 1;
  earlier.add(t);
  EXPECT_TRUE(earlier.captureAges.empty());
  // One record is too little for an estimate. Callers get no value and must not take that as a
  // required delay of 0.
  EXPECT_FALSE(earlier.required());
}

// Bit rate and delay react to the same strain at different paces. The rate is cut at every second
// record until it reaches its minimum, while the delay takes a step at every third: 130, 160, 200.
// The extra delay is counted from the base of 100, the remembered value is the whole delay.
TEST(AdaptiveStreamTest, StrainWalksTheReactiveLadderUp) {
  AdaptiveStream stream = reactiveStream(100);
  EXPECT_EQ(stream.offeredDelay(), 100);
  EXPECT_EQ(stream.extraDelay(), 0);
  Link link;
  feed(stream, link, "cccc");
  const std::vector<Decision> expected = {
      {.bitRate = 2'800'000},
      {},
      {.bitRate = 1'960'000, .extraDelay = 30, .remembered = 130},
      {},
      {.bitRate = 1'600'000},
      {.extraDelay = 60, .remembered = 160},
      {},
      {},
      {.extraDelay = 100, .remembered = 200},
      {},
      {},
      {},  // no longer step than 200
  };
  EXPECT_EQ(feed(stream, link, "ssssssssssss"), expected);
  EXPECT_EQ(stream.playoutDelay(), 200);
  // Strain without a probe under way is no failed probe, so the hold-down keeps its starting
  // value.
  EXPECT_EQ(stream.holdDown(), 20);

  AdaptiveStream earlier = reactiveStream(100, nullopt, true);
  Link link2;
  feed(earlier, link2, "ccccss");
  // The earlier profile takes the same step at the same record but reports the whole playout delay
  // instead of the part above the base.
  EXPECT_EQ(earlier.observe(link2.strained()),
            (Decision{.bitRate = 1'960'000, .playoutDelay = 130, .remembered = 130}));
}

// A calm link whose required delay is 115 ms: 1.5 × 60 + 5 ms send time + 20.
Link probingLink() {
  Link link;
  link.now.roundTripMilliseconds = 60;
  // 6,250 bytes are 50,000 bits, or 5 ms at the link's 10 Mbit/s.
  link.now.peakAcceptedDeltaFrameBytes = 6'250;
  return link;
}

// After the warm-up the fifth calm record probes, going straight to the shortest ladder delay that
// covers 115 ms. That is 130, sent as 30 over the base of 100. A floor of 160 holds the probe at
// 160, and a floor of 200 leaves nothing shorter to try.
TEST(AdaptiveStreamTest, CalmReactiveLinkProbesToTheCoveringDelay) {
  struct Case {
    const char* what;
    bool legacy;
    std::optional<std::int64_t> floor;
    Decision probe;
  };
  const Case cases[] = {
      {"current profile", false, nullopt, {.extraDelay = 30}},
      {"earlier profile", true, nullopt, {.playoutDelay = 130}},
      {"not below the floor", false, 160, {.extraDelay = 60}},
      {"floor at the delay: no probe", false, 200, {}},
  };
  for (const Case& c : cases) {
    AdaptiveStream stream = reactiveStream(200, c.floor, c.legacy);
    Link link = probingLink();
    feed(stream, link, "cccc");
    for (const Decision& d : feed(stream, link, "cccc")) EXPECT_EQ(d, Decision{}) << c.what;
    EXPECT_NEAR(*stream.requiredMilliseconds(), 115, 1e-9);
    EXPECT_EQ(stream.observe(link.calm()), c.probe) << c.what;
    EXPECT_EQ(stream.probing(), !c.probe.empty()) << c.what;
    // A probe is only an attempt; its delay is not remembered when it starts.
    EXPECT_EQ(stream.remembered(), nullopt) << c.what;
  }
}

TEST(AdaptiveStreamTest, NeverProbesBelowTheBaseTheReceiverImposed) {
  AdaptiveStream stream = reactiveStream(200);
  Link link = probingLink();
  link.now.receiverVideoPlayoutDelayMilliseconds = 150;
  // The third report of 150 makes it the new base. What the viewer gets must not jump, so the
  // extra delay is recounted: 200 - 150 = 50.
  EXPECT_EQ(feed(stream, link, "ccc").back(), (Decision{.extraDelay = 50, .floor = 150}));
  EXPECT_EQ(stream.base(), 150);
  EXPECT_EQ(stream.playoutDelay(), 200);
  // Two warm-up records remain, then five calm ones before the probe.
  for (const Decision& d : feed(stream, link, "cccccc")) EXPECT_EQ(d, Decision{});
  // The ladder delay of 130 would cover the required 115 ms but lies below the base, so the probe
  // stops at the base, with no extra delay.
  EXPECT_EQ(stream.observe(link.calm()), Decision{.extraDelay = 0});
  EXPECT_EQ(stream.playoutDelay(), 150);
}

TEST(AdaptiveStreamTest, FailedProbesLengthenTheHoldDown) {
  AdaptiveStream stream = reactiveStream(200);
  Link link = probingLink();
  feed(stream, link, "cccc");
  std::vector<std::int64_t> holdDowns;
  for (int round = 0; round < 6; ++round) {
    int calm = 0;
    while (!stream.probing()) {
      stream.observe(link.calm());
      // Ends the test if no probe ever comes, where the loop would otherwise run forever. The
      // bound has to stay above the longest hold-down, 320 records.
      ASSERT_LT(++calm, 400);
    }
    EXPECT_EQ(stream.playoutDelay(), 130);
    // The probe fails; three strained seconds step back to 160.
    Decision back;
    for (char kind : std::string("sss")) back = stream.observe(link.next(kind));
    EXPECT_EQ(back.remembered, 160);
    // Strain during a probe counts it as failed and doubles the hold-down from 20, up to the limit
    // of 320. A link that cannot carry the shorter delay is thus disturbed less and less often.
    EXPECT_EQ(stream.failedProbes(), round + 1);
    holdDowns.push_back(stream.holdDown());
  }
  EXPECT_EQ(holdDowns, (std::vector<std::int64_t>{40, 80, 160, 320, 320, 320}));
}

TEST(AdaptiveStreamTest, SettlesAndRemembersAfterTwentyCalmRecords) {
  AdaptiveStream stream = reactiveStream(200, 200);  // the floor stops probes
  Link link = probingLink();
  feed(stream, link, "cccc");
  std::vector<Decision> got = feed(stream, link, std::string(25, 'c'));
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The 20th calm record after the warm-up reports the delay once; the five after it stay
    // silent, so a settled stream does not repeat itself.
    EXPECT_EQ(got[i], i == 19 ? Decision{.remembered = 200} : Decision{}) << i;
  }
}

// Three reports in a row above the offered delay mean that the receiver insists on its own. The
// current profile makes that the base, the earlier one leaves the base at 100 and moves the
// playout delay. The floor goes no higher than the longest ladder delay: 250 gives 200. A stream
// already playing longer keeps its total, 130 + 70 = 200.
TEST(AdaptiveStreamTest, ReceiverRefusalIsAdopted) {
  struct Case {
    const char* what;
    bool legacy;
    std::int64_t start;
    std::int64_t receiver;
    Decision adopted;
    std::int64_t base, playoutDelay;
    std::optional<std::int64_t> floor, remembered;
  };
  const Case cases[] = {
      {"current profile, not a ladder delay", false, 200, 250, {.extraDelay = 0, .floor = 200}, 250, 250, 200, 250},
      {"current profile, ladder delay", false, 100, 160,
       {.remembered = 160, .floor = 160}, 160, 160, 160, 160},
      {"current profile, already playing longer", false, 200, 130, {.extraDelay = 70, .floor = 130}, 130, 200, 130,
       nullopt},
      {"earlier profile", true, 100, 160, {.playoutDelay = 160, .remembered = 160, .floor = 160}, 100, 160, 160, 160},
      {"earlier profile, long delay", true, 100, 250, {.playoutDelay = 250, .floor = 200}, 100, 250, 200, 250},
  };
  for (const Case& c : cases) {
    AdaptiveStream stream = reactiveStream(c.start, nullopt, c.legacy);
    Link link;
    link.now.receiverVideoPlayoutDelayMilliseconds = c.receiver;
    // Also during the warm-up: the refusal check comes first.
    std::vector<Decision> got = feed(stream, link, "sss");
    EXPECT_EQ(got[0], Decision{}) << c.what;
    EXPECT_EQ(got[1], Decision{}) << c.what;
    EXPECT_EQ(got[2], c.adopted) << c.what;
    EXPECT_EQ(stream.base(), c.base) << c.what;
    EXPECT_EQ(stream.playoutDelay(), c.playoutDelay) << c.what;
    EXPECT_EQ(stream.floor(), c.floor) << c.what;
    EXPECT_EQ(stream.remembered(), c.remembered) << c.what;
    // Adoption prolongs the warm-up: two more records are ignored, where an undisturbed stream
    // would have one left after three.
    EXPECT_EQ(stream.warmup(), 2) << c.what;
    EXPECT_EQ(stream.offeredDelay(), c.legacy ? c.start : std::min<std::int64_t>(c.start, 100)) << c.what;
  }

  // An interruption starts the count again.
  AdaptiveStream stream = reactiveStream(100);
  Link link;
  int refused = 0;
  // The 90 breaks the first run after two reports, so the refusal is adopted at the sixth record
  // and not at the fourth.
  for (std::int64_t r : {250, 250, 90, 250, 250, 250}) {
    link.now.receiverVideoPlayoutDelayMilliseconds = r;
    if (stream.observe(link.calm()).floor) ++refused;
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(stream.base(), 250);
}

TEST(AdaptiveStreamTest, EarlierProfileRefusalAfterALiveChangeFreezesTheDelay) {
  AdaptiveStream stream = reactiveStream(100, nullopt, true);
  // The move to cinema changes the delay of a running session, and the refusal that follows is
  // read differently because of it: the stream takes over the receiver's 500 and from then on
  // leaves the delay alone. No floor is set, since the receiver refused the change and not the
  // offer.
  stream.switchPriority(CastPriority::cinema, nullopt);
  ASSERT_TRUE(stream.changedLive());
  Link link;
  link.now.receiverVideoPlayoutDelayMilliseconds = 500;
  std::vector<Decision> got = feed(stream, link, "ccc");
  EXPECT_EQ(got[2], Decision{.playoutDelay = 500});
  EXPECT_TRUE(stream.ignoresLiveChanges());
  EXPECT_EQ(stream.floor(), nullopt);
  Decision switched = stream.switchPriority(CastPriority::reactive, 130);
  EXPECT_EQ(switched.playoutDelay, nullopt);
  EXPECT_EQ(stream.playoutDelay(), 500);
}

// The new floor is the delay the receiver reports, here 90 instead of 160. In the interrupted case
// 120 is below the floor as well, yet it breaks the run of 90s, so the lowering waits for three
// more records.
TEST(AdaptiveStreamTest, FloorIsLoweredAfterThreeRecordsBelowIt) {
  struct Case {
    const char* what;
    CastPriority priority;
    bool legacy;
    std::vector<std::int64_t> receiver;
    std::optional<std::size_t> loweredAt;  // index of the record that lowers it
  };
  const Case cases[] = {
      {"three below", CastPriority::reactive, false, {90, 90, 90}, 2},
      {"interrupted", CastPriority::reactive, false, {90, 90, 120, 90, 90, 90}, 5},
      {"at the floor is not below", CastPriority::cinema, false, {160, 160, 160, 160}, nullopt},
      {"below the floor under a long base", CastPriority::cinema, false, {160, 90, 90, 90}, 3},
      {"earlier profile never lowers", CastPriority::reactive, true, {90, 90, 90, 90}, nullopt},
  };
  for (const Case& c : cases) {
    AdaptiveStream stream(c.priority, 4'000'000, 100, 160, 1, false, c.legacy);
    Link link;
    for (std::size_t i = 0; i < c.receiver.size(); ++i) {
      link.now.receiverVideoPlayoutDelayMilliseconds = c.receiver[i];
      const Decision d = stream.observe(link.calm());
      if (c.loweredAt && i == *c.loweredAt) {
        EXPECT_EQ(d.floor, c.receiver[i]) << c.what;
      } else {
        EXPECT_EQ(d.floor, nullopt) << c.what << " " << i;
      }
    }
    EXPECT_EQ(stream.floor(), c.loweredAt ? std::optional<std::int64_t>(90) : 160) << c.what;
  }
}

// A switch restarts both governors, so bit rate and frame rate are in the decision even when they
// equal the current ones. A delay appears only when it changes and is not pinned. Cinema asks for
// 400, or 300 over the base; a remembered 130 resumes one ladder step higher, at 160; with nothing
// remembered it is 200.
TEST(AdaptiveStreamTest, SwitchPriority) {
  struct Case {
    const char* what;
    bool legacy, pinned;
    std::int64_t start;
    CastPriority to;
    std::optional<std::int64_t> remembered;
    Decision expected;
  };
  const Case cases[] = {
      {"cinema", false, false, 100, CastPriority::cinema, nullopt,
       {.bitRate = 4'000'000, .extraDelay = 300, .frameRate = 30}},
      {"reactive, remembered 130", false, false, 100, CastPriority::reactive, 130,
       {.bitRate = 4'000'000, .extraDelay = 60, .frameRate = 30}},
      {"reactive, nothing remembered", false, false, 100, CastPriority::reactive, nullopt,
       {.bitRate = 4'000'000, .extraDelay = 100, .frameRate = 30}},
      {"sharp", false, false, 100, CastPriority::sharp, nullopt,
       {.bitRate = 4'000'000, .extraDelay = 100, .frameRate = 30}},
      {"same delay again", false, false, 200, CastPriority::sharp, nullopt, {.bitRate = 4'000'000, .frameRate = 30}},
      {"earlier profile", true, false, 100, CastPriority::cinema, nullopt,
       {.bitRate = 4'000'000, .playoutDelay = 400, .frameRate = 30}},
      {"pinned", false, true, 120, CastPriority::cinema, nullopt, {.bitRate = 4'000'000, .frameRate = 30}},
  };
  for (const Case& c : cases) {
    AdaptiveStream stream = reactiveStream(c.start, nullopt, c.legacy, c.pinned);
    EXPECT_EQ(stream.switchPriority(c.to, c.remembered), c.expected) << c.what;
    EXPECT_EQ(stream.priority(), c.to);
  }

  // The new priority's governors start over from the negotiated maxima.
  AdaptiveStream stream = reactiveStream(100);
  stream.negotiated(60, 8'000'000);
  Link link;
  // Four warm-up records and one strained one take both governors off their maxima, 8,000,000 ×
  // 0.7 and 60 to 30. Without this the switch could not be seen to bring them back.
  feed(stream, link, "ccccs");
  EXPECT_EQ(stream.governor().current, 5'600'000);
  EXPECT_EQ(stream.frameRates().current, 30);
  Decision d = stream.switchPriority(CastPriority::sharp, nullopt);
  EXPECT_EQ(d.bitRate, 8'000'000);
  EXPECT_EQ(d.frameRate, 60);
  EXPECT_EQ(stream.frameRates().steps, (std::vector<std::int64_t>{60, 30, 20, 15}));
  // For sharp the minimum equals the maximum, which leaves the bit rate no room to move.
  EXPECT_EQ(stream.governor().minimum, 8'000'000);
}

TEST(AdaptiveStreamTest, SharpAdaptsOnlyTheFrameRate) {
  AdaptiveStream stream(CastPriority::sharp, 4'000'000, 200, nullopt, 1, false, false);
  EXPECT_EQ(stream.offeredDelay(), 200);
  Link link;
  feed(stream, link, "cccc");
  // Strain lowers the frame rate at the first record and again three later, then stops at 15.
  // Neither bit rate nor delay may appear, however long the strain lasts.
  const std::vector<Decision> expected = {{.frameRate = 20}, {}, {}, {.frameRate = 15}, {}, {}, {}, {}};
  EXPECT_EQ(feed(stream, link, "ssssssss"), expected);
}

TEST(AdaptiveStreamTest, CinemaAdaptsBitRateAndFrameRate) {
  AdaptiveStream stream(CastPriority::cinema, 6'000'000, 400, nullopt, 1, false, false);
  EXPECT_EQ(stream.offeredDelay(), 400);
  EXPECT_EQ(stream.extraDelay(), 0);
  // The frame rate is still taken over from this call, as the cut from 60 to 30 below shows.
  stream.negotiated(60, 0);  // no bit-rate limit: governor unchanged
  EXPECT_EQ(stream.governor().maximum, 6'000'000);
  Link link;
  feed(stream, link, "cccc");
  EXPECT_EQ(stream.observe(link.strained()), (Decision{.bitRate = 4'200'000, .frameRate = 30}));
  EXPECT_EQ(stream.governor().minimum, 3'000'000);
}

// The total delay is the larger of the wish and the floor, split into an offer and an extra part.
// Reactive offers at most 100 and cinema at most 400, so 500 becomes 400 + 100. A pinned stream or
// the earlier profile offers the whole delay and keeps no extra.
TEST(AdaptiveStreamTest, InitialDelays) {
  struct Case {
    CastPriority priority;
    std::int64_t delay;
    std::optional<std::int64_t> floor;
    bool pinned, legacy;
    std::int64_t offered, extra, playout;
  };
  const Case cases[] = {
      {CastPriority::reactive, 200, nullopt, false, false, 100, 100, 200},
      {CastPriority::reactive, 80, nullopt, false, false, 80, 0, 80},
      {CastPriority::reactive, 80, 130, false, false, 100, 30, 130},
      {CastPriority::reactive, 200, nullopt, true, false, 200, 0, 200},
      {CastPriority::reactive, 200, nullopt, false, true, 200, 0, 200},
      {CastPriority::cinema, 200, nullopt, false, false, 200, 0, 200},
      {CastPriority::cinema, 500, nullopt, false, false, 400, 100, 500},
  };
  for (const Case& c : cases) {
    AdaptiveStream s(c.priority, 4'000'000, c.delay, c.floor, 1, c.pinned, c.legacy);
    EXPECT_EQ(s.offeredDelay(), c.offered) << c.delay;
    EXPECT_EQ(s.base(), c.offered) << c.delay;
    EXPECT_EQ(s.extraDelay(), c.extra) << c.delay;
    EXPECT_EQ(s.playoutDelay(), c.playout) << c.delay;
    EXPECT_EQ(s.ignoresLiveChanges(), c.pinned);
  }
}

TEST(AdaptiveStreamTest, PinnedDelayNeverMovesButRatesStillAdapt) {
  AdaptiveStream stream = reactiveStream(150, nullopt, false, true);
  Link link;
  feed(stream, link, "cccc");
  // Nine strained seconds would take a free delay through several ladder steps, and they are also
  // enough to bring the bit rate to its minimum.
  for (const Decision& d : feed(stream, link, "sssssssss")) {
    EXPECT_FALSE(d.extraDelay);
    EXPECT_FALSE(d.remembered);
  }
  EXPECT_EQ(stream.playoutDelay(), 150);
  EXPECT_EQ(stream.governor().current, 1'600'000);
}

}  // namespace
}  // namespace pelorin

namespace pelorin {
namespace {

// A session's life on one link: clean, then a minute of loss, then clean
// again. The bit rate must fall under loss, climb back to the maximum once the
// loss is over and then stay there: no decision flips back and forth on a
// steady link.
TEST(AdaptiveStreamTest, LossAndRecoverySettleWithoutFlapping) {
  AdaptiveStream stream = reactiveStream(200);
  stream.negotiated(30, 4'000'000);
  Link link = probingLink();
  std::vector<Decision> decisions;
  auto run = [&](int seconds, bool lossy) {
    for (int i = 0; i < seconds; ++i) {
      if (lossy) {
        // Strained on two counts: 40 new retransmissions exceed the 15 allowed, and 180 ms is far
        // above the baseline of 60. The counter stops growing in clean seconds, which is enough to
        // make them calm.
        link.now.retransmittedPackets += 40;
        link.now.roundTripMilliseconds = 180;
      } else {
        link.now.roundTripMilliseconds = 60;
      }
      decisions.push_back(stream.observe(link.calm()));
    }
  };
  // Kept outside the lambda below, so a phase without a bit-rate decision reports the rate in
  // force from the phase before.
  std::int64_t rate = 4'000'000;
  auto rateAfter = [&](std::size_t from) {
    for (std::size_t i = from; i < decisions.size(); ++i) {
      if (decisions[i].bitRate) rate = *decisions[i].bitRate;
    }
    return rate;
  };

  run(30, false);
  EXPECT_EQ(rateAfter(0), 4'000'000);
  const std::size_t lossStart = decisions.size();
  run(60, true);
  EXPECT_EQ(rateAfter(lossStart), 1'600'000);
  EXPECT_EQ(stream.playoutDelay(), 200);  // strain walked the ladder back up
  const std::size_t recoveryStart = decisions.size();
  run(120, false);
  EXPECT_EQ(rateAfter(recoveryStart), 4'000'000);

  // Once back at the top, the last minute brings no bit-rate or frame-rate
  // decision, and the delay moves at most once (a probe that holds).
  int delayMoves = 0;
  // The climb from 1,600,000 to 4,000,000 takes five steps of 480,000 at three calm records each,
  // about 15 seconds, so the last 60 of the 120 clean ones lie well after it.
  for (std::size_t i = decisions.size() - 60; i < decisions.size(); ++i) {
    EXPECT_FALSE(decisions[i].bitRate) << i;
    EXPECT_FALSE(decisions[i].frameRate) << i;
    if (decisions[i].extraDelay) ++delayMoves;
  }
  EXPECT_LE(delayMoves, 1);
  // The rate never went up and down again within the recovery.
  std::vector<std::int64_t> recoveryRates;
  for (std::size_t i = recoveryStart; i < decisions.size(); ++i) {
    if (decisions[i].bitRate) recoveryRates.push_back(*decisions[i].bitRate);
  }
  EXPECT_TRUE(std::is_sorted(recoveryRates.begin(), recoveryRates.end()));
  // An empty list counts as sorted, so the check above would pass without a single climb; this
  // rules that out.
  EXPECT_FALSE(recoveryRates.empty());
}

}  // namespace
}  // namespace pelorin
