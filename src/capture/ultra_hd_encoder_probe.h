#pragma once
// Finds out, once per machine and system, whether this computer's video
// encoder keeps up with 3840 × 2160 in real time, and at which frame rate.
//
// A measurement is a sequence of timed runs of synthetic pictures: 1080p then
// 4K at 60 frames per second and, when 60 is refused, both again at 30.
// `Measurement` holds that sequence and its verdict; the runs themselves are
// driven by `run`, which submits the pictures at their times through a
// capture of its own, records when each encoded frame comes out (`Arrivals`)
// and sums the run up with `runResult`; `measure` strings them together.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/defaults.h"
#include "base/main_queue.h"
#include "base/media_time.h"
#include "base/task.h"
#include "capture/ultra_hd_encoder_capacity.h"
#include "capture/video_quality.h"
#include "platform/encoder/compression_session.h"
#include "platform/system/system_info.h"
#include "platform/video/picture.h"

namespace pelorin::UltraHDEncoderProbe {

// What fixes the encoder's speed on this computer: the processor, the
// product and the number of processors online.
std::string machine(const system::SystemInfo& info);
// The system the encoder runs on: its name and version, the kernel release
// and the encoder library's version.
std::string systemVersion(const system::SystemInfo& info);

// True when the last minute's load average is at most half the processors
// online; false when the load cannot be read.
bool macIsCalm(const system::SystemInfo& info);

// The stored capacity, when it was measured on this machine and system.
std::optional<UltraHDEncoderCapacity> cached(const base::Defaults& defaults, const system::SystemInfo& info);
// Stores the capacity under "ultraHDEncoderCapacity".
void store(const UltraHDEncoderCapacity& capacity, base::Defaults& defaults);

// One synthetic test picture of the quality's size; the four phases 0…3
// place a bright bar at 0, ¼, ½ and ¾ of the width over a texture that
// shifts with the phase. Throws CastError("probe buffer") when the picture
// cannot be made.
std::unique_ptr<video::Picture> picture(const VideoQuality& quality, int phase);

// A test picture with its timing: presentation time `pts`, lasting 1/rate s.
struct Sample {
  std::shared_ptr<const video::Picture> picture;
  base::MediaTime pts;
  base::MediaTime duration;
};
// Throws CastError("probe sample") for a missing picture, an invalid time or
// a rate that gives no frame duration.
Sample sampleBuffer(std::shared_ptr<const video::Picture> picture, base::MediaTime pts, std::int64_t rate);

// The time of frame `frame` at `rate` frames per second (frame ÷ rate s) in
// microseconds, rounded half away from zero, as the encoder's output reports it.
std::int64_t presentationMicroseconds(std::int64_t frame, std::int64_t rate);
// Frames before this presentation time (the first five) are not measured.
std::int64_t warmUpMicroseconds(std::int64_t rate);
// When frame `frame + 1` is due, on the uptime clock in nanoseconds.
std::uint64_t frameDeadline(std::uint64_t startNanoseconds, std::int64_t frame, std::int64_t rate);

// When each frame's encoded output arrived: presentation time in
// microseconds → uptime in nanoseconds. Written on the encoder's thread,
// read once by the run after it stopped the capture.
class Arrivals {
 public:
  // A repeated time overwrites the earlier arrival.
  void record(std::int64_t presentationMicroseconds, std::uint64_t uptimeNanoseconds);
  std::map<std::int64_t, std::uint64_t> snapshot() const;

 private:
  mutable std::mutex lock_;
  std::map<std::int64_t, std::uint64_t> times_;
};

// One run summed up: every arrival after the warm-up whose time was
// submitted gives a latency; the median is the element at ⌊n ÷ 2⌋ and the
// 95th percentile the one at min(⌊95n ÷ 100⌋, n − 1) of the sorted
// latencies, +∞ for none.
UltraHDEncoderCapacity::Run runResult(const std::map<std::int64_t, std::uint64_t>& submitted,
                                      const std::map<std::int64_t, std::uint64_t>& arrivals, std::int64_t rate);

// Whether the 4K run sustains `rate`: some frames submitted, at least 95 %
// of them out, the 95th percentile within one frame interval and the median
// at most 5 ms above the 1080p run's.
bool accepts(const UltraHDEncoderCapacity::Run& ultraHD, double fullHDMedianMilliseconds, std::int64_t rate);

// The qualities the probe runs at `rate`; their bit rates differ from the presets'.
VideoQuality fullHDQuality(std::int64_t rate);
VideoQuality ultraHDQuality(std::int64_t rate);

// What the runs are made of: the main queue they run and sleep on, the
// encoders, and the uptime clock in nanoseconds, read on any thread; it must
// run with the main queue's clock, which the sleeps use (empty: the host's
// monotonic clock).
struct Wiring {
  base::MainQueue* mainQueue = nullptr;
  std::shared_ptr<encoder::CompressionSessionFactory> encoderFactory;
  std::function<std::uint64_t()> uptime;
};

// Main thread: one timed run of one second of frames at the quality's rate
// through a capture of its own (no streams, no sink), then a 300 ms drain.
// Throws the encoder preparation's error, CastError for pictures or times
// that cannot be made, and base::TaskCancelled when cancelled; the capture
// and its encoder go at once then.
base::Task<UltraHDEncoderCapacity::Run> run(Wiring wiring, VideoQuality quality);
// Main thread: the whole measurement (see Measurement) for this machine and
// system; nothing as soon as a run fails or the task is cancelled.
base::Task<std::optional<UltraHDEncoderCapacity>> measure(Wiring wiring,
                                                           std::shared_ptr<const system::SystemInfo> info);

// The order of the runs and the verdict. 60 is tried first; when refused,
// 30 with fresh runs; when 30 is refused too, the result has frame rate 0
// and the figures of the 30 runs.
class Measurement {
 public:
  Measurement(std::string machine, std::string system);

  // The quality of the next run; nothing once the verdict is in.
  std::optional<VideoQuality> nextRun() const;
  // The result of the run `nextRun()` named.
  void record(const UltraHDEncoderCapacity::Run& run);
  // The verdict, once complete.
  const std::optional<UltraHDEncoderCapacity>& result() const { return result_; }

 private:
  std::string machine_;
  std::string system_;
  std::size_t rateIndex_ = 0;
  bool ultraHDNext_ = false;
  double fullHDMedianMilliseconds_ = 0;
  std::optional<UltraHDEncoderCapacity> result_;
};

}  // namespace pelorin::UltraHDEncoderProbe
