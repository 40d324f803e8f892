// Recorded sessions replayed through the decoder and the adaptive control.
// Each file holds the raw telemetry texts of one hd720 reactive session
// against the receiver simulator, made by the recording tests beside this
// one, which apply the decisions as they come.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "decision_trace.h"
#include "support/process.h"
#include "support/tree_paths.h"

namespace pelorin::testing {
namespace {

constexpr std::int64_t kMaximum = 4'000'000;  // the hd720 preset

std::vector<SenderTelemetry> recorded(const std::string& name) {
  std::ifstream in(sourcePath("tests/sender/data/" + name));
  std::vector<SenderTelemetry> records;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    auto record = SenderTelemetry::decode(line);
    EXPECT_TRUE(record) << "line " << number;
    if (record) records.push_back(*record);
  }
  return records;
}

std::vector<TraceStep> replay(const std::vector<SenderTelemetry>& records) {
  AdaptiveStream stream(CastPriority::reactive, kMaximum, 200, std::nullopt, 1, false, false);
  stream.negotiated(30, kMaximum);
  std::vector<TraceStep> trace;
  for (const SenderTelemetry& record : records) trace.push_back(observeTraced(stream, record));
  return trace;
}

// Retransmissions of the second, from the cumulative count.
std::int64_t retransmitted(const std::vector<TraceStep>& trace, std::size_t i) {
  return i == 0 ? 0 : trace[i].record.retransmittedPackets - trace[i - 1].record.retransmittedPackets;
}

// What "stable" means here:
// - the link is judged from what happened on it: every second without a lost
//   packet is calm, every second with more retransmissions than allowed is
//   strained (no false strain from round trip, in-flight or playout figures);
// - every bit-rate change is a step of the governor: 30 % down under strain,
//   at most every second record, or 12 % of the maximum up after three calm
//   records. On a link that only just fails at the lower rate this gives the
//   designed cycle (up after three calm records, down again under strain),
//   each turn following a turn of the link; what is excluded is a move the
//   link did not call for. Here the link is lossy once, so the rate only falls
//   while it is lossy and only climbs once it is clean: one turn;
// - it rests at the minimum while the loss lasts and at the maximum on the
//   clean link: once there, no further bit-rate or frame-rate decision;
// - the delay ladder moves longer only in strained seconds and shorter only
//   in calm ones, at least three seconds apart.
TEST(TelemetryReplayTest, RecordedLossAndRecoveryGivesStableDecisions) {
  // A clean link for 12 seconds, then 25 % of the video packets lost on first
  // arrival for 16, then a clean link again until the rate was back and 30
  // seconds more.
  const std::vector<SenderTelemetry> records = recorded("telemetry_loss_recovery.jsonl");
  ASSERT_GE(records.size(), 40u);
  const std::vector<TraceStep> trace = replay(records);
  SCOPED_TRACE(describe(trace));

  const std::int64_t allowance = 15;  // retransmissions a second at hd720
  std::size_t lossy = 0;
  for (std::size_t i = 1; i < trace.size(); ++i) {
    if (retransmitted(trace, i) == 0) {
      EXPECT_EQ(trace[i].strained, false) << "record " << i;
    }
    if (retransmitted(trace, i) > allowance) {
      EXPECT_EQ(trace[i].strained, true) << "record " << i;
      ++lossy;
    }
  }
  EXPECT_GE(lossy, 6u);

  const std::int64_t minimum = AdaptiveStream::BitrateGovernor(kMaximum, 0.4).minimum;
  EXPECT_EQ(bitRateStepBreaches(trace, kMaximum, minimum), std::vector<std::string>{});
  std::vector<std::int64_t> rates;
  for (const TraceStep& s : trace) {
    if (s.decision.bitRate) rates.push_back(*s.decision.bitRate);
  }
  const std::vector<std::int64_t> expected = {2'800'000, 1'960'000, 1'600'000, 2'080'000,
                                              2'560'000, 3'040'000, 3'520'000, 4'000'000};
  EXPECT_EQ(rates, expected);
  EXPECT_EQ(bitRateTurns(trace, kMaximum), 1);

  // At the minimum under lasting loss: no rate decision while it lasts.
  std::size_t floor = 0;
  while (floor < trace.size() && trace[floor].decision.bitRate != minimum) ++floor;
  std::size_t lossEnd = floor + 1;
  while (lossEnd < trace.size() && retransmitted(trace, lossEnd) > allowance) ++lossEnd;
  EXPECT_GE(lossEnd - floor, 6u);
  for (std::size_t i = floor + 1; i < lossEnd; ++i) EXPECT_FALSE(trace[i].decision.bitRate) << "record " << i;

  // At the maximum again on the clean link: no rate decision to the end.
  std::size_t back = trace.size();
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].decision.bitRate == kMaximum) back = i;
  }
  ASSERT_LT(back + 20, trace.size());
  for (std::size_t i = back + 1; i < trace.size(); ++i) {
    EXPECT_FALSE(trace[i].decision.bitRate) << "record " << i;
    EXPECT_FALSE(trace[i].decision.frameRate) << "record " << i;
  }

  std::optional<std::size_t> lastMove;
  std::int64_t extra = 100;  // from 200 ms over the reactive base of 100
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const auto& move = trace[i].decision.extraDelay;
    if (!move) continue;
    if (*move > extra) {
      EXPECT_EQ(trace[i].strained, true) << "longer delay at record " << i;
    } else {
      EXPECT_EQ(trace[i].strained, false) << "shorter delay at record " << i;
    }
    if (lastMove) {
      EXPECT_GE(i - *lastMove, 3u) << "delay moved again at record " << i;
    }
    lastMove = i;
    extra = *move;
  }
}

// A clean link for 12 seconds, then 60 seconds through a 3 Mbit/s bottleneck
// that queues up to 150 ms: a steady link below the maximum. The rate keeps
// the designed cycle around what the link carries: cut under strain (the
// queue shows as round trip, in-flight time, drops), climbs after three calm
// records, cut again once over. Checked: only governor steps; never back and
// forth between two rates (no A, B, A among consecutive decisions); never two
// cuts without a climb between them (no ratchet down), and the link is used:
// the rate sent averages 60 to 100 % of the bottleneck.
TEST(TelemetryReplayTest, SteadyLinkBelowTheMaximumKeepsTheDesignedCycle) {
  constexpr std::int64_t kCapacity = 3'000'000;
  const std::vector<SenderTelemetry> records = recorded("telemetry_capped_link.jsonl");
  ASSERT_GE(records.size(), 60u);
  const std::vector<TraceStep> trace = replay(records);
  SCOPED_TRACE(describe(trace));

  const std::int64_t minimum = AdaptiveStream::BitrateGovernor(kMaximum, 0.4).minimum;
  EXPECT_EQ(bitRateStepBreaches(trace, kMaximum, minimum), std::vector<std::string>{});

  std::vector<std::int64_t> rates;
  std::size_t firstCut = trace.size();
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (!trace[i].decision.bitRate) continue;
    if (rates.empty()) firstCut = i;
    rates.push_back(*trace[i].decision.bitRate);
  }
  ASSERT_GE(rates.size(), 10u);
  int cuts = 0;
  bool previousCut = false;
  std::int64_t before = kMaximum;
  for (std::size_t k = 0; k < rates.size(); ++k) {
    if (k >= 2) {
      EXPECT_NE(rates[k], rates[k - 2]) << "decision " << k << ": back to " << rates[k];
    }
    const bool cut = rates[k] < before;
    if (cut && previousCut) {
      ADD_FAILURE() << "decision " << k << ": a second cut without a climb between";
    }
    cuts += cut;
    previousCut = cut;
    before = rates[k];
  }
  EXPECT_GE(cuts, 4);

  double sent = 0;
  for (std::size_t i = firstCut + 1; i < trace.size(); ++i) sent += trace[i].record.acceptedBitsPerSecond;
  const double mean = sent / static_cast<double>(trace.size() - firstCut - 1);
  EXPECT_GT(mean, 0.6 * kCapacity);
  EXPECT_LT(mean, 1.0 * kCapacity);
}

}  // namespace
}  // namespace pelorin::testing
