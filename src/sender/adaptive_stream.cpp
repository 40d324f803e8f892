/*
 * Turns telemetry records into changes of bit rate, frame rate and delay. observe passes a record
 * to adapt, which first settles a receiver that plays later than its reference, then asks
 * TransportHealth for a verdict, feeds DelayEstimator and, once warm-up is over, lets the current
 * priority's governors act. The governors step down under strain and climb again only after a run
 * of calm records. Outside the legacy profile playoutDelay_ is an internal target, reported as its
 * excess over base_. negotiated and switchPriority replace governors, which drops their streaks
 * and cooldowns.
 */
#include "sender/adaptive_stream.h"

#include <algorithm>
#include <cmath>

namespace pelorin {

namespace {

// baseDelay caps the delay offered at start, floorFraction is the share of the maximum bit rate
// that cuts may not go below, and lowestFrameRate ends the frame rate steps.
struct PriorityTraits {
  std::int64_t baseDelay;
  double floorFraction;
  std::int64_t lowestFrameRate;
};

PriorityTraits traits(CastPriority priority) {
  switch (priority) {
    case CastPriority::reactive: return {100, 0.4, 30};
    case CastPriority::sharp: return {200, 1.0, 15};
    case CastPriority::cinema: return {400, 0.5, 30};
  }
  return {100, 0.4, 30};
}

bool onLadder(std::int64_t delay) {
  return std::find(LowLatency::delaySteps.begin(), LowLatency::delaySteps.end(), delay) !=
         LowLatency::delaySteps.end();
}

void keepNewest(std::vector<double>& values, double value) {
  values.push_back(value);
  if (values.size() > AdaptiveStream::DelayEstimator::kWindow) values.erase(values.begin());
}

std::int64_t dropsOf(const SenderTelemetry& t) {
  return t.queueDrops + t.congestionDrops + t.dependencyDrops + t.payloadDrops;
}

}  // namespace

// --- TransportHealth ---

std::optional<bool> AdaptiveStream::TransportHealth::isStrained(const SenderTelemetry& record,
                                                                std::int64_t playoutDelay) {
  const double rtt = record.roundTripMilliseconds;
  // The baseline drops to a lower round trip at once but moves only 2 % towards a higher one, so
  // congestion hardly shifts it. From 10 ms, a round trip of 60 gives 11, while one of 5 gives 5.
  if (rtt > 0) baselineRTT = baselineRTT ? std::min(0.02 * rtt + 0.98 * *baselineRTT, rtt) : rtt;
  if (!previous) {
    previous = record;
    return std::nullopt;
  }
  // The counters are running totals, so only their growth since the previous record counts.
  const std::int64_t drops = dropsOf(record) - dropsOf(*previous);
  const std::int64_t keyRequests = record.keyframeRequests - previous->keyframeRequests;
  const std::int64_t retransmits = record.retransmittedPackets - previous->retransmittedPackets;
  // The margin over the baseline is 40 % of the playout delay, at least 40 ms: 80 ms at a delay of
  // 200, 40 ms at 100 or less.
  const bool roundTripHigh =
      rtt > 0 && rtt > std::max(0.4 * static_cast<double>(playoutDelay), 40.0) + baselineRTT.value_or(0);
  const bool inFlightHigh =
      record.maxInFlightMilliseconds > 0 && record.peakInFlightMilliseconds >= 0.9 * record.maxInFlightMilliseconds;
  const bool late = readsLateness && playsLate(record);
  previous = record;
  return drops > 0 || keyRequests > 0 || roundTripHigh || inFlightHigh || retransmits > retransmitAllowance || late;
}

// Three late frames are enough by themselves. Otherwise playout reports must exist, their high
// value must exceed 15 ms and their low value must be under half the receiver's delay: 90 ms is
// late at a delay of 200. A missing low value counts as 0.
bool AdaptiveStream::TransportHealth::playsLate(const SenderTelemetry& record) {
  if (record.lateAtEnqueueFrames && *record.lateAtEnqueueFrames >= 3) return true;
  if (!record.videoPlayoutReports || *record.videoPlayoutReports <= 0) return false;
  if (!record.videoPlayoutHighMilliseconds || *record.videoPlayoutHighMilliseconds <= 15) return false;
  if (!record.receiverVideoPlayoutDelayMilliseconds) return false;
  return record.videoPlayoutLowMilliseconds.value_or(0) <
         0.5 * static_cast<double>(*record.receiverVideoPlayoutDelayMilliseconds);
}

// --- DelayEstimator ---

void AdaptiveStream::DelayEstimator::add(const SenderTelemetry& record) {
  if (record.roundTripMilliseconds > 0) keepNewest(rtts, record.roundTripMilliseconds);
  // Without a bandwidth estimate 10 Mbit/s is assumed, so a peak frame of 50,000 bytes counts as
  // 40 ms of sending.
  const double bandwidth =
      record.estimatedBandwidthBitsPerSecond > 0 ? static_cast<double>(record.estimatedBandwidthBitsPerSecond) : 1e7;
  keepNewest(sendTimes, static_cast<double>(record.peakAcceptedDeltaFrameBytes.value_or(0)) * 8 / bandwidth * 1000);
  if (countsCaptureAge && record.referenceMode == 1 && record.videoEnqueueAgeP95Milliseconds) {
    keepNewest(captureAges, *record.videoEnqueueAgeP95Milliseconds);
  }
}

// Takes a copy, because sorting the stored window would lose the age order that keepNewest relies
// on. The position is rounded up: with 15 values, 0.95 gives index 14, the largest.
double AdaptiveStream::DelayEstimator::percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t last = values.size() - 1;
  const double position = std::ceil(static_cast<double>(last) * q);
  const std::size_t index = position > 0 ? std::min(last, static_cast<std::size_t>(position)) : 0;
  return values[index];
}

std::optional<double> AdaptiveStream::DelayEstimator::required() const {
  if (rtts.size() < 4) return std::nullopt;
  const double p50 = percentile(rtts, 0.5);
  const double p95 = percentile(rtts, 0.95);
  // With round trips of 20 ms (p50) and 40 ms (p95), a send time of 10 ms and no capture ages,
  // this is 20 + (20 + 10) + 20 + 20 + 0 = 90 ms.
  return ((p95 - p50) + (0.5 * p95 + percentile(sendTimes, 0.9))) + p50 + 20 + percentile(captureAges, 0.9);
}

// --- BitrateGovernor ---

AdaptiveStream::BitrateGovernor::BitrateGovernor(std::int64_t maximum, double floorFraction)
    : maximum(maximum),
      minimum(std::min(std::max(static_cast<std::int64_t>(static_cast<double>(maximum) * floorFraction),
                                std::int64_t{1'500'000}),
                       maximum)),
      current(maximum) {}

// Cuts by 30 % under strain, at most on every second record because of the cooldown, and climbs by
// 12 % of the maximum after three calm records. With a maximum of 10 Mbit/s and a 0.4 floor,
// steady strain gives 7, 4.9, then 4 Mbit/s.
std::optional<std::int64_t> AdaptiveStream::BitrateGovernor::update(bool strained) {
  if (cooldown > 0) --cooldown;
  if (strained) {
    cleanStreak = 0;
    if (cooldown != 0 || minimum >= current) return std::nullopt;
    current = std::max(current * 7 / 10, minimum);
    cooldown = 2;
    return current;
  }
  ++cleanStreak;
  if (cleanStreak < 3 || current >= maximum) return std::nullopt;
  cleanStreak = 0;
  current = std::min(current + maximum * 12 / 100, maximum);
  return current;
}

// --- FrameRateGovernor ---

AdaptiveStream::FrameRateGovernor::FrameRateGovernor(std::int64_t maximum, std::int64_t lowest) {
  // The table runs from fast to slow, so the first step kept is the highest rate allowed and a
  // higher index is slower.
  for (std::int64_t rate : kTable) {
    if (lowest <= rate && rate <= maximum) steps.push_back(rate);
  }
  // A maximum below the lowest rate matches no entry. It becomes the only step, since front()
  // needs a non-empty list.
  if (steps.empty()) steps.push_back(maximum);
  current = steps.front();
}

std::optional<std::int64_t> AdaptiveStream::FrameRateGovernor::update(bool strained) {
  if (cooldown > 0) --cooldown;
  const auto found = std::find(steps.begin(), steps.end(), current);
  const std::size_t i = found == steps.end() ? 0 : static_cast<std::size_t>(found - steps.begin());
  if (strained) {
    cleanStreak = 0;
    if (cooldown != 0 || i + 1 >= steps.size()) return std::nullopt;
    current = steps[i + 1];
    cooldown = 3;
    // Climbs do not take this back, so a rate that keeps failing is tried ever more rarely.
    ++stepsDown;
    return current;
  }
  ++cleanStreak;
  // Every step down makes later climbs slower: 5, 5, 10, 20 … 160 records.
  const std::int64_t needed =
      stepsDown <= 1 ? 5 : std::min<std::int64_t>(std::int64_t{5} << std::min<std::int64_t>(stepsDown - 1, 6), 160);
  if (cleanStreak < needed || i < 1) return std::nullopt;
  cleanStreak = 0;
  current = steps[i - 1];
  return current;
}

// --- AdaptiveStream ---

AdaptiveStream::AdaptiveStream(CastPriority priority, std::int64_t maximumBitRate, std::int64_t playoutDelay,
                               std::optional<std::int64_t> floor, std::int64_t pictureScale, bool pinned, bool legacy)
    : priority_(priority),
      legacy_(legacy),
      governor_(maximumBitRate, traits(priority).floorFraction),
      frameRates_(30, traits(priority).lowestFrameRate) {
  const std::int64_t start = std::max(playoutDelay, floor.value_or(0));
  // Reactive with a start of 200 offers 100 and holds the other 100 as extra delay, which can
  // change later. A pinned or legacy stream offers the whole start delay.
  base_ = (pinned || legacy) ? start : std::min(start, traits(priority).baseDelay);
  playoutDelay_ = start;
  offeredDelay_ = base_;
  extraDelay_ = start - base_;
  floor_ = floor;
  ignoresLiveChanges_ = pinned;
  // Larger pictures need more packets, so more resends are tolerated: a 3840×2160 picture has
  // scale 4 and may have 60 per record.
  health_.retransmitAllowance = 15 * std::max<std::int64_t>(pictureScale, 1);
  health_.readsLateness = !legacy;
  estimator_.countsCaptureAge = !legacy;
}

AdaptiveStream::Decision AdaptiveStream::observe(const SenderTelemetry& record) {
  Decision result = adapt(record);
  // Runs after adapt, which may just have raised the base and the floor that this reads.
  const std::optional<std::int64_t> lowered = lowerFloor(record);
  if (lowered) result.floor = lowered;
  if (legacy_) return result;
  // Outside the legacy profile a delay change leaves only as extraDelay, and only when its value
  // differs from the last one computed.
  result.playoutDelay.reset();
  const std::int64_t extra = std::max<std::int64_t>(0, playoutDelay_ - base_);
  if (extra != extraDelay_) {
    extraDelay_ = extra;
    result.extraDelay = extra;
  }
  return result;
}

AdaptiveStream::Decision AdaptiveStream::adapt(const SenderTelemetry& record) {
  const std::optional<std::int64_t> receiverDelay = record.receiverPlayoutDelay();
  const std::int64_t reference = legacy_ ? playoutDelay_ : base_;
  if (!receiverDelay || *receiverDelay <= reference) {
    // Only consecutive records count: one without a receiver delay, or with one within the
    // reference, starts the count again.
    refusals_ = 0;
  } else if (++refusals_ >= 3) {
    // The receiver keeps playing later than offered: take its delay.
    const std::int64_t r = *receiverDelay;
    refusals_ = 0;
    probing_ = false;
    sinceChange_ = 0;
    if (!legacy_) return raisedOffer(r);
    playoutDelay_ = r;
    // A mismatch after a live change ends live changes for the rest of the session; bit rate and
    // frame rate still adapt.
    if (changedLive_) {
      ignoresLiveChanges_ = true;
      return Decision{.playoutDelay = r};
    }
    floor_ = std::max(floor_.value_or(0), std::min<std::int64_t>(r, 200));
    remembered_ = r;
    Decision d{.playoutDelay = r, .floor = std::min<std::int64_t>(r, 200)};
    if (onLadder(r)) d.remembered = r;
    return d;
  }

  const std::optional<bool> strained = health_.isStrained(record, playoutDelay_);
  if (!strained) return {};
  // Warm-up records already feed the estimator, so it has samples when the governors start. The
  // first record only serves as a comparison and is not added.
  estimator_.add(record);
  if (warmup_ > 0) {
    --warmup_;
    return {};
  }
  switch (priority_) {
    case CastPriority::sharp: return Decision{.frameRate = frameRates_.update(*strained)};
    case CastPriority::cinema: {
      Decision d;
      d.bitRate = governor_.update(*strained);
      d.frameRate = frameRates_.update(*strained);
      return d;
    }
    case CastPriority::reactive: {
      // The frame rate goes first: if it can step down, reactive leaves the delay alone for this
      // record.
      const std::optional<std::int64_t> frameRate = frameRates_.update(*strained);
      Decision d = reactive(*strained, *strained && frameRate.has_value());
      d.frameRate = frameRate;
      return d;
    }
  }
  return {};
}

AdaptiveStream::Decision AdaptiveStream::reactive(bool strained, bool relievedByFrameRate) {
  Decision result{.bitRate = governor_.update(strained)};
  if (ignoresLiveChanges_) return result;
  ++sinceChange_;
  if (strained) {
    cleanStreak_ = 0;
    // Strain during a probe means the shortened delay did not hold. Each failure doubles the wait
    // before the next attempt: 20, 40, 80, up to 320 calm records.
    if (probing_) {
      probing_ = false;
      ++failedProbes_;
    }
    holdDown_ = 20 * (std::int64_t{1} << std::min<std::int64_t>(failedProbes_, 4));
    if (relievedByFrameRate) return result;
    const std::int64_t candidate = std::max(LowLatency::step(playoutDelay_, -1), legacy_ ? std::int64_t{0} : base_);
    // A longer delay needs three records since the last change, so that its effect shows first. At
    // 200 there is no longer step and nothing changes.
    if (sinceChange_ < 3 || candidate == playoutDelay_) return result;
    playoutDelay_ = candidate;
    sinceChange_ = 0;
    changedLive_ = true;
    remembered_ = candidate;
    result.playoutDelay = candidate;
    result.remembered = candidate;
    return result;
  }

  ++cleanStreak_;
  if (holdDown_ > 0) --holdDown_;
  if (holdDown_ == 0 && sinceChange_ >= 5 && estimator_.rtts.size() >= 4) {
    // The target may skip steps: a need of 90 ms takes 200 straight to 100, unless the floor or
    // base is higher.
    const std::int64_t target = bounded(LowLatency::step(estimator_.required().value_or(0)));
    if (target < playoutDelay_) {
      playoutDelay_ = target;
      sinceChange_ = 0;
      cleanStreak_ = 0;
      changedLive_ = true;
      // The shorter delay is on trial and is not reported as remembered until 20 calm records in a
      // row confirm it.
      probing_ = true;
      result.playoutDelay = target;
      return result;
    }
  }
  if (cleanStreak_ >= 20) {
    probing_ = false;
    if (remembered_ != playoutDelay_) {
      remembered_ = playoutDelay_;
      result.remembered = playoutDelay_;
    }
  }
  return result;
}

AdaptiveStream::Decision AdaptiveStream::raisedOffer(std::int64_t receiverDelay) {
  const std::int64_t capped = std::min<std::int64_t>(receiverDelay, 200);
  // The base follows the receiver, so the extra delay shrinks by as much: with a target of 160, a
  // base going from 100 to 130 leaves 30 instead of 60.
  base_ = receiverDelay;
  floor_ = std::max(floor_.value_or(0), capped);
  Decision d{.floor = capped};
  if (playoutDelay_ < receiverDelay) {
    playoutDelay_ = receiverDelay;
    remembered_ = receiverDelay;
    if (onLadder(receiverDelay)) d.remembered = receiverDelay;
  }
  return d;
}

std::optional<std::int64_t> AdaptiveStream::lowerFloor(const SenderTelemetry& record) {
  if (legacy_ || !floor_) return std::nullopt;
  const std::optional<std::int64_t> r = record.receiverPlayoutDelay();
  // Three records in a row must show the receiver within the base and under the floor before the
  // floor comes down to its delay.
  if (r && *r <= base_ && *r < *floor_) {
    if (++belowFloor_ >= 3) {
      belowFloor_ = 0;
      floor_ = r;
      return r;
    }
    return std::nullopt;
  }
  belowFloor_ = 0;
  return std::nullopt;
}

void AdaptiveStream::negotiated(std::int64_t frameRate, std::int64_t maximumBitRate) {
  maximumFrameRate_ = frameRate;
  frameRates_ = FrameRateGovernor(frameRate, traits(priority_).lowestFrameRate);
  // An unchanged or missing maximum keeps the governor, and with it any cut already made.
  if (maximumBitRate > 0 && maximumBitRate != governor_.maximum) {
    governor_ = BitrateGovernor(maximumBitRate, traits(priority_).floorFraction);
  }
}

AdaptiveStream::Decision AdaptiveStream::switchPriority(CastPriority priority, std::optional<std::int64_t> remembered) {
  priority_ = priority;
  // Both governors restart at their highest values, which the decision always carries.
  governor_ = BitrateGovernor(governor_.maximum, traits(priority).floorFraction);
  frameRates_ = FrameRateGovernor(maximumFrameRate_, traits(priority).lowestFrameRate);
  sinceChange_ = 0;
  holdDown_ = 0;
  cleanStreak_ = 0;

  std::int64_t delay = playoutDelay_;
  if (!ignoresLiveChanges_) {
    switch (priority) {
      // Starts one step longer than the remembered delay, for example 160 for a remembered 130,
      // and calm records may shorten it later.
      case CastPriority::reactive: delay = remembered ? LowLatency::step(*remembered, -1) : 200; break;
      case CastPriority::sharp: delay = 200; break;
      case CastPriority::cinema: delay = 400; break;
    }
    delay = bounded(delay);
  }
  const bool changed = delay != playoutDelay_;
  if (changed) changedLive_ = true;
  playoutDelay_ = delay;

  Decision d{.bitRate = governor_.current, .frameRate = frameRates_.current};
  if (legacy_) {
    if (changed) d.playoutDelay = delay;
    return d;
  }
  const std::int64_t extra = std::max<std::int64_t>(0, delay - base_);
  if (extra != extraDelay_) {
    extraDelay_ = extra;
    d.extraDelay = extra;
  }
  return d;
}

std::int64_t AdaptiveStream::bounded(std::int64_t delay) const {
  if (floor_) delay = std::max(delay, *floor_);
  if (!legacy_) delay = std::max(delay, base_);
  return std::max<std::int64_t>(delay, 0);
}

}  // namespace pelorin
