/*
 * Times the encoder on synthetic pictures and turns the timings into a storable verdict. measure
 * asks a Measurement for the next quality, gives it to run and records the outcome until a verdict
 * stands. Within a run, submissions and arrivals are matched by presentation time in microseconds,
 * so both sides must round that time alike. cached and store keep the verdict between launches,
 * tied to the machine and system strings.
 */
#include "capture/ultra_hd_encoder_probe.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include "capture/screen_capture.h"
#include "cast/cast_error.h"

namespace pelorin::UltraHDEncoderProbe {
namespace {

constexpr const char* kDefaultsKey = "ultraHDEncoderCapacity";
constexpr std::array<std::int64_t, 2> kRates{60, 30};
constexpr std::uint8_t kBar = 220;
constexpr std::uint8_t kNeutralChroma = 128;

// ⌊numerator ÷ denominator⌉, halves away from zero; denominator > 0.
std::int64_t roundedQuotient(std::int64_t numerator, std::int64_t denominator) {
  // The remainder decides the rounding without floating point: 1,000,000 ÷ 60 gives 16,666 with 40
  // left, and 2 × 40 ≥ 60 lifts it to 16,667.
  const std::int64_t quotient = numerator / denominator;
  const std::int64_t remainder = numerator % denominator;
  if (remainder >= 0 ? 2 * remainder >= denominator : -2 * remainder >= denominator) {
    return quotient + (remainder >= 0 ? 1 : -1);
  }
  return quotient;
}

}  // namespace

std::string machine(const system::SystemInfo& info) {
  return info.processorModel() + " / " + info.productName() + " / " + std::to_string(info.onlineProcessors());
}

std::string systemVersion(const system::SystemInfo& info) {
  return info.operatingSystem() + " / " + info.kernelRelease() + " / libavcodec " + info.encoderLibraryVersion();
}

bool macIsCalm(const system::SystemInfo& info) {
  const auto load = info.loadAverage();
  // Dividing by 2.0 keeps the half: three processors allow a load of 1.5.
  return load && *load <= info.onlineProcessors() / 2.0;
}

std::optional<UltraHDEncoderCapacity> cached(const base::Defaults& defaults, const system::SystemInfo& info) {
  const auto stored = defaults.object(kDefaultsKey);
  if (!stored) return std::nullopt;
  auto capacity = UltraHDEncoderCapacity::fromJson(*stored);
  // The strings must match exactly, so a new kernel release or encoder library makes the stored
  // figures count as absent and calls for a fresh measurement.
  if (!capacity || capacity->machine != machine(info) || capacity->system != systemVersion(info)) {
    return std::nullopt;
  }
  return capacity;
}

void store(const UltraHDEncoderCapacity& capacity, base::Defaults& defaults) {
  defaults.set(kDefaultsKey, capacity.toJson());
}

std::unique_ptr<video::Picture> picture(const VideoQuality& quality, int phase) {
  const std::int64_t W = quality.width, H = quality.height;
  constexpr std::int64_t kLargest = std::numeric_limits<int>::max();
  // The bounds are tested before the casts, since a size beyond int would otherwise be narrowed to
  // a different one.
  auto made = W > 0 && H > 0 && W <= kLargest && H <= kLargest ? video::Picture::make(int(W), int(H)) : nullptr;
  if (!made) throw CastError("probe buffer");
  // The remainder of a negative number is negative in C++, so 4 is added first: phase −1 becomes
  // 3.
  phase = ((phase % 4) + 4) % 4;
  // Rows are copied from an offset of up to 63, so the pattern needs that much beyond the width to
  // keep the copy inside it.
  std::vector<std::uint8_t> pattern(static_cast<std::size_t>(W) + 64);
  for (std::size_t j = 0; j < pattern.size(); ++j) pattern[j] = std::uint8_t(40 + (((j / 3) ^ (j / 7)) % 64));
  // At width 3840 the bar starts at 0, 960, 1920 or 2880 and is 480 wide, so even the last one
  // ends inside the row.
  const std::int64_t barStart = phase * W / 4;
  for (std::int64_t y = 0; y < H; ++y) {
    std::uint8_t* row = made->plane(0) + y * made->stride(0);
    std::memcpy(row, pattern.data() + ((y / 5) + phase) % 64, static_cast<std::size_t>(W));
    std::memset(row + barStart, kBar, static_cast<std::size_t>(W / 8));
  }
  std::memset(made->plane(1), kNeutralChroma, static_cast<std::size_t>(made->stride(1) * made->planeRows(1)));
  return made;
}

Sample sampleBuffer(std::shared_ptr<const video::Picture> picture, base::MediaTime pts, std::int64_t rate) {
  // The rate becomes the 32-bit denominator of the duration, hence the upper bound.
  if (!picture || !pts.valid || rate < 1 || rate > std::numeric_limits<std::int32_t>::max()) {
    throw CastError("probe sample");
  }
  return Sample{std::move(picture), pts, base::MediaTime::make(1, static_cast<std::int32_t>(rate))};
}

std::int64_t presentationMicroseconds(std::int64_t frame, std::int64_t rate) {
  return roundedQuotient(frame * 1000000, rate);
}

// Rounding down keeps the sixth frame in: at 30 frames per second the limit is 166,666 and that
// frame's time is 166,667. The fifth, at 133,333, stays out.
std::int64_t warmUpMicroseconds(std::int64_t rate) { return 5000000 / rate; }

std::uint64_t frameDeadline(std::uint64_t startNanoseconds, std::int64_t frame, std::int64_t rate) {
  // Counting from the start rather than from the previous frame keeps one late frame from delaying
  // all later ones.
  return startNanoseconds + std::uint64_t(frame + 1) * std::uint64_t(1000000000 / rate);
}

void Arrivals::record(std::int64_t presentationMicroseconds, std::uint64_t uptimeNanoseconds) {
  std::lock_guard guard(lock_);
  times_[presentationMicroseconds] = uptimeNanoseconds;
}

std::map<std::int64_t, std::uint64_t> Arrivals::snapshot() const {
  std::lock_guard guard(lock_);
  return times_;
}

UltraHDEncoderCapacity::Run runResult(const std::map<std::int64_t, std::uint64_t>& submitted,
                                      const std::map<std::int64_t, std::uint64_t>& arrivals, std::int64_t rate) {
  const std::int64_t warmUp = warmUpMicroseconds(rate);
  std::vector<double> latencies;
  for (auto arrival = arrivals.lower_bound(warmUp); arrival != arrivals.end(); ++arrival) {
    const auto submission = submitted.find(arrival->first);
    // An arrival whose time was not submitted has nothing to be measured against and is left out
    // of the count.
    if (submission == submitted.end()) continue;
    const auto nanoseconds = static_cast<std::int64_t>(arrival->second - submission->second);
    latencies.push_back(double(nanoseconds) / 1000000.0);
  }
  std::sort(latencies.begin(), latencies.end());
  UltraHDEncoderCapacity::Run run;
  run.submittedCount = std::distance(submitted.lower_bound(warmUp), submitted.end());
  run.measuredCount = std::int64_t(latencies.size());
  const std::size_t n = latencies.size();
  if (n == 0) {
    run.medianMilliseconds = run.p95Milliseconds = std::numeric_limits<double>::infinity();
  } else {
    // With 55 latencies the median is element 27 and the 95th percentile element 52, counted from
    // zero.
    run.medianMilliseconds = latencies[n / 2];
    run.p95Milliseconds = latencies[std::min(n * 95 / 100, n - 1)];
  }
  return run;
}

bool accepts(const UltraHDEncoderCapacity::Run& ultraHD, double fullHDMedianMilliseconds, std::int64_t rate) {
  // A run at 60 submits 55 frames after the warm-up, so 53 must arrive: 5,300 reaches the required
  // 5,225 and 5,200 does not. A run without output fails on its infinite percentile as well.
  return ultraHD.submittedCount >= 1 && ultraHD.measuredCount * 100 >= ultraHD.submittedCount * 95 &&
         ultraHD.p95Milliseconds <= 1000.0 / double(rate) &&
         ultraHD.medianMilliseconds <= fullHDMedianMilliseconds + 5.0;
}

VideoQuality fullHDQuality(std::int64_t rate) {
  return VideoQuality{"fullHD1080", 1920, 1080, rate >= 31 ? 12000000 : 8000000, rate};
}

VideoQuality ultraHDQuality(std::int64_t rate) {
  return VideoQuality{"uhd2160", 3840, 2160, rate >= 31 ? 36000000 : 24000000, rate};
}

base::Task<UltraHDEncoderCapacity::Run> run(Wiring wiring, VideoQuality quality) {
  const std::int64_t rate = quality.frameRate;
  // One second of frames needs a whole frame duration in nanoseconds.
  if (rate < 1 || rate > 1'000'000'000) throw CastError("probe sample");
  if (!wiring.uptime) {
    wiring.uptime = [] {
      return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    };
  }
  // The frame callback holds its own share, so the record outlives whichever of the capture and
  // this coroutine ends first.
  auto arrivals = std::make_shared<Arrivals>();
  ScreenCapture::Wiring captureWiring;
  captureWiring.mainQueue = wiring.mainQueue;
  captureWiring.encoderFactory = wiring.encoderFactory;
  captureWiring.uptime = wiring.uptime;
  auto capture = std::make_unique<ScreenCapture>(std::move(captureWiring));
  capture->onFrame = [arrivals, uptime = wiring.uptime](const Bytes&, std::int64_t pts, bool) {
    arrivals->record(pts, uptime());
  };

  std::array<std::shared_ptr<const video::Picture>, 4> pictures;
  // The pictures are drawn and the encoder prepared before the clock starts, so neither cost
  // counts against the first frames. Four pictures serve the whole run in turn.
  for (int phase = 0; phase < 4; ++phase) pictures[std::size_t(phase)] = picture(quality, phase);
  capture->prepareEncoder(quality);

  const std::uint64_t start = wiring.uptime();
  std::map<std::int64_t, std::uint64_t> submitted;
  for (std::int64_t i = 0; i < rate; ++i) {
    const Sample sample =
        sampleBuffer(pictures[std::size_t(i % 4)], base::MediaTime::make(i, std::int32_t(rate)), rate);
    // The time is taken before encode is called, so any wait inside that call counts as latency.
    submitted[presentationMicroseconds(i, rate)] = wiring.uptime();
    capture->noteDelivery(sample.pts);
    capture->encode(sample.picture, sample.pts);
    const std::uint64_t due = frameDeadline(start, i, rate), now = wiring.uptime();
    // A frame that finishes past its deadline skips the sleep, and the following ones go out at
    // once until the schedule is met again.
    if (due > now) co_await base::sleep(base::Duration(due - now));
  }
  // Frames still in the encoder get this time to come out and count as measured. The arrivals are
  // read only after the capture has stopped and gone.
  co_await base::sleep(std::chrono::milliseconds(300));
  co_await capture->stop();
  capture.reset();
  co_return runResult(submitted, arrivals->snapshot(), rate);
}

base::Task<std::optional<UltraHDEncoderCapacity>> measure(Wiring wiring,
                                                           std::shared_ptr<const system::SystemInfo> info) {
  Measurement measurement(machine(*info), systemVersion(*info));
  // nextRun changes nothing by itself; only record moves the sequence on, so each run must be
  // recorded before the next is asked for.
  while (const auto quality = measurement.nextRun()) {
    std::optional<UltraHDEncoderCapacity::Run> result;
    try {
      result = co_await run(wiring, *quality);
    } catch (...) {
      // A failed or cancelled run ends the measurement without a verdict.
    }
    if (!result) co_return std::nullopt;
    measurement.record(*result);
  }
  co_return measurement.result();
}

Measurement::Measurement(std::string machine, std::string system)
    : machine_(std::move(machine)), system_(std::move(system)) {}

std::optional<VideoQuality> Measurement::nextRun() const {
  if (result_) return std::nullopt;
  const std::int64_t rate = kRates[rateIndex_];
  return ultraHDNext_ ? ultraHDQuality(rate) : fullHDQuality(rate);
}

void Measurement::record(const UltraHDEncoderCapacity::Run& run) {
  if (result_) return;
  if (!ultraHDNext_) {
    // A 1080p run brings no verdict; its median is the yardstick for the 4K run that follows at
    // the same rate.
    fullHDMedianMilliseconds_ = run.medianMilliseconds;
    ultraHDNext_ = true;
    return;
  }
  const std::int64_t rate = kRates[rateIndex_];
  const bool accepted = accepts(run, fullHDMedianMilliseconds_, rate);
  // A refusal at 60 has index 0 and goes on to 30. A refusal at 30 has index 1, the last, and
  // closes the measurement with rate 0.
  if (accepted || rateIndex_ + 1 == kRates.size()) {
    result_ = UltraHDEncoderCapacity{accepted ? rate : 0, run.medianMilliseconds, run.p95Milliseconds,
                                     fullHDMedianMilliseconds_, machine_, system_};
    return;
  }
  ++rateIndex_;
  // The 1080p run is repeated at the new rate, so the 4K median is not held against a figure taken
  // at 60.
  ultraHDNext_ = false;
}

}  // namespace pelorin::UltraHDEncoderProbe
