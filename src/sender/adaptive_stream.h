#pragma once
// Per-session control of bit rate, frame rate and playout delay: each
// one-second telemetry record is judged calm or strained and turned into a
// decision that the session model applies. It only decides; single-threaded
// (main queue). Counters count telemetry records.
#include <cstdint>
#include <optional>
#include <vector>

#include "sender/cast_priority.h"
#include "sender/sender_telemetry.h"

namespace pelorin {

class AdaptiveStream {
 public:
  // Present fields are what must be applied.
  struct Decision {
    std::optional<std::int64_t> bitRate;       // bit/s
    std::optional<std::int64_t> playoutDelay;  // ms, earlier latency profile only
    std::optional<std::int64_t> extraDelay;    // ms, current profile only
    std::optional<std::int64_t> remembered;    // ms, a delay worth keeping for this TV
    std::optional<std::int64_t> floor;         // ms, a new lowest delay for this TV
    std::optional<std::int64_t> frameRate;     // frames per second

    bool operator==(const Decision&) const = default;
    bool empty() const { return *this == Decision{}; }
  };

  // Judges each record against the one before it.
  struct TransportHealth {
    std::optional<SenderTelemetry> previous;
    std::optional<double> baselineRTT;  // slow moving average, ms
    std::int64_t retransmitAllowance = 15;
    bool readsLateness = true;

    // Nothing for the first record.
    std::optional<bool> isStrained(const SenderTelemetry& record, std::int64_t playoutDelay);
    static bool playsLate(const SenderTelemetry& record);
  };

  // The 15 newest delay figures of each kind, oldest first.
  struct DelayEstimator {
    static constexpr std::size_t kWindow = 15;
    std::vector<double> rtts;
    std::vector<double> sendTimes;
    std::vector<double> captureAges;
    bool countsCaptureAge = true;

    void add(const SenderTelemetry& record);
    static double percentile(std::vector<double> values, double q);
    // The delay the transport needs now; nothing with fewer than 4 round trips.
    std::optional<double> required() const;
  };

  struct BitrateGovernor {
    std::int64_t maximum = 0;
    std::int64_t minimum = 0;
    std::int64_t current = 0;
    std::int64_t cleanStreak = 0;
    std::int64_t cooldown = 0;

    BitrateGovernor(std::int64_t maximum, double floorFraction);
    std::optional<std::int64_t> update(bool strained);
  };

  struct FrameRateGovernor {
    static constexpr std::int64_t kTable[] = {60, 30, 20, 15};
    std::vector<std::int64_t> steps;
    std::int64_t current = 0;
    std::int64_t cleanStreak = 0;
    std::int64_t cooldown = 0;
    std::int64_t stepsDown = 0;

    FrameRateGovernor(std::int64_t maximum, std::int64_t lowest);
    std::optional<std::int64_t> update(bool strained);
  };

  // pictureScale: the picture's pixel count in units of 1920×1080, rounded up.
  // pinned: the offered delay was fixed from outside. legacy: the earlier
  // latency profile, in which the playout delay itself changes live.
  AdaptiveStream(CastPriority priority, std::int64_t maximumBitRate, std::int64_t playoutDelay,
                 std::optional<std::int64_t> floor, std::int64_t pictureScale, bool pinned, bool legacy);

  Decision observe(const SenderTelemetry& record);
  void negotiated(std::int64_t frameRate, std::int64_t maximumBitRate);
  Decision switchPriority(CastPriority priority, std::optional<std::int64_t> remembered);
  std::optional<double> requiredMilliseconds() const { return estimator_.required(); }

  CastPriority priority() const { return priority_; }
  bool legacy() const { return legacy_; }
  const TransportHealth& health() const { return health_; }
  const DelayEstimator& estimator() const { return estimator_; }
  const BitrateGovernor& governor() const { return governor_; }
  std::int64_t maximumFrameRate() const { return maximumFrameRate_; }
  const FrameRateGovernor& frameRates() const { return frameRates_; }
  std::int64_t warmup() const { return warmup_; }
  std::int64_t sinceChange() const { return sinceChange_; }
  std::int64_t holdDown() const { return holdDown_; }
  std::int64_t cleanStreak() const { return cleanStreak_; }
  bool probing() const { return probing_; }
  std::int64_t failedProbes() const { return failedProbes_; }
  std::optional<std::int64_t> remembered() const { return remembered_; }
  std::int64_t playoutDelay() const { return playoutDelay_; }
  // Offered to the receiver at start; never changes.
  std::int64_t offeredDelay() const { return offeredDelay_; }
  // The delay the receiver plays at without extra delay.
  std::int64_t base() const { return base_; }
  // The extra delay last computed; set on the native sender at start.
  std::int64_t extraDelay() const { return extraDelay_; }
  std::optional<std::int64_t> floor() const { return floor_; }
  std::int64_t refusals() const { return refusals_; }
  std::int64_t belowFloor() const { return belowFloor_; }
  bool changedLive() const { return changedLive_; }
  bool ignoresLiveChanges() const { return ignoresLiveChanges_; }

 private:
  Decision adapt(const SenderTelemetry& record);
  Decision reactive(bool strained, bool relievedByFrameRate);
  Decision raisedOffer(std::int64_t receiverDelay);
  std::optional<std::int64_t> lowerFloor(const SenderTelemetry& record);
  // Raised to the floor, to the base in the current profile, and to 0.
  std::int64_t bounded(std::int64_t delay) const;

  CastPriority priority_;
  bool legacy_;
  TransportHealth health_;
  DelayEstimator estimator_;
  BitrateGovernor governor_;
  std::int64_t maximumFrameRate_ = 30;
  FrameRateGovernor frameRates_;
  std::int64_t warmup_ = 3;
  std::int64_t sinceChange_ = 0;
  std::int64_t holdDown_ = 0;
  std::int64_t cleanStreak_ = 0;
  bool probing_ = false;
  std::int64_t failedProbes_ = 0;
  std::optional<std::int64_t> remembered_;
  std::int64_t playoutDelay_ = 0;
  std::int64_t offeredDelay_ = 0;
  std::int64_t base_ = 0;
  std::int64_t extraDelay_ = 0;
  std::optional<std::int64_t> floor_;
  std::int64_t refusals_ = 0;
  std::int64_t belowFloor_ = 0;
  bool changedLive_ = false;
  bool ignoresLiveChanges_ = false;
};

}  // namespace pelorin
