#pragma once
// The telemetry records of one session as the adaptive control saw them, and
// the rules its bit-rate decisions must keep, shared by the live run and the
// replay of a recorded one.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sender/adaptive_stream.h"
#include "sender/sender_telemetry.h"

namespace pelorin::testing {

struct TraceStep {
  SenderTelemetry record;
  // How the control judged the record; nothing when it did not (the first
  // record, an adopted refusal).
  std::optional<bool> strained;
  AdaptiveStream::Decision decision;
  std::int64_t bitRate = 0;  // in force after the decision
  std::string phase;         // what the test was doing, for the messages
};

// Feeds one record to the control and notes the judgement it made, by asking
// a copy of its health judge the same question first.
inline TraceStep observeTraced(AdaptiveStream& stream, const SenderTelemetry& record, std::string phase = {}) {
  AdaptiveStream::TransportHealth judge = stream.health();
  std::optional<bool> strained = judge.isStrained(record, stream.playoutDelay());
  TraceStep step{record, strained, stream.observe(record), 0, std::move(phase)};
  if (!(stream.health().previous == record)) step.strained.reset();  // not judged
  step.bitRate = stream.governor().current;
  return step;
}

inline std::string describe(const std::vector<TraceStep>& trace) {
  std::ostringstream out;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const TraceStep& s = trace[i];
    const SenderTelemetry& r = s.record;
    out << i << " " << s.phase << " " << (!s.strained ? "-" : *s.strained ? "strained" : "calm")
        << " rate=" << s.bitRate << " rtx=" << r.retransmittedPackets << " keys=" << r.keyframeRequests
        << " drops=" << r.queueDrops + r.congestionDrops + r.dependencyDrops + r.payloadDrops
        << " rtt=" << r.roundTripMilliseconds << " inflight=" << r.peakInFlightMilliseconds << "/"
        << r.maxInFlightMilliseconds << " late=" << r.lateAtEnqueueFrames.value_or(-1)
        << " bps=" << static_cast<std::int64_t>(r.acceptedBitsPerSecond);
    const AdaptiveStream::Decision& d = s.decision;
    if (d.bitRate) out << " ->bitRate " << *d.bitRate;
    if (d.frameRate) out << " ->frameRate " << *d.frameRate;
    if (d.extraDelay) out << " ->extraDelay " << *d.extraDelay;
    if (d.playoutDelay) out << " ->playoutDelay " << *d.playoutDelay;
    if (d.remembered) out << " ->remembered " << *d.remembered;
    if (d.floor) out << " ->floor " << *d.floor;
    out << "\n";
  }
  return out.str();
}

// Every bit-rate change must be one step of the governor: 30 % down (not below
// the minimum) on a strained record, at most every second record, or 12 % of
// the maximum up (not above it) after three calm records without a change.
// Returns the breaches, one line each.
inline std::vector<std::string> bitRateStepBreaches(const std::vector<TraceStep>& trace, std::int64_t maximum,
                                                    std::int64_t minimum) {
  std::vector<std::string> breaches;
  std::int64_t rate = maximum;
  std::optional<std::size_t> lastChange, lastCut;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const TraceStep& s = trace[i];
    if (!s.decision.bitRate) continue;
    const std::int64_t next = *s.decision.bitRate;
    std::ostringstream why;
    why << "record " << i << ": " << rate << " -> " << next << ": ";
    if (next < rate) {
      if (s.strained != true) breaches.push_back(why.str() + "cut on a record not judged strained");
      if (next != std::max(rate * 7 / 10, minimum)) breaches.push_back(why.str() + "not a 30 % cut");
      if (lastCut && i - *lastCut < 2) breaches.push_back(why.str() + "cut again on the next record");
      lastCut = i;
    } else if (next > rate) {
      if (next != std::min(rate + maximum * 12 / 100, maximum)) breaches.push_back(why.str() + "not a 12 % climb");
      bool calm = i >= 2;
      for (std::size_t j = i >= 2 ? i - 2 : 0; j <= i; ++j) calm = calm && trace[j].strained == false;
      if (!calm) breaches.push_back(why.str() + "climb without three calm records");
      if (lastChange && i - *lastChange < 3) breaches.push_back(why.str() + "climb within three records of a change");
    } else {
      breaches.push_back(why.str() + "a decision that changes nothing");
    }
    lastChange = i;
    rate = next;
  }
  return breaches;
}

// The bit rates decided, in order, with the turns between falling and
// climbing counted: a link that degrades once and recovers gives one turn.
inline int bitRateTurns(const std::vector<TraceStep>& trace, std::int64_t start) {
  int turns = 0;
  int direction = 0;
  std::int64_t rate = start;
  for (const TraceStep& s : trace) {
    if (!s.decision.bitRate) continue;
    const int now = *s.decision.bitRate > rate ? 1 : -1;
    if (direction != 0 && now != direction) ++turns;
    direction = now;
    rate = *s.decision.bitRate;
  }
  return turns;
}

}  // namespace pelorin::testing
