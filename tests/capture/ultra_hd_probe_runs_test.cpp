// The probe's timed runs through a real capture on the simulated encoder and
// the test's clock: each frame comes out after the latency the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "base/virtual_main_queue.h"
#include "capture/ultra_hd_encoder_probe.h"
#include "cast/cast_error.h"
#include "platform/encoder/sim/sim_compression_session.h"
#include "platform/system/sim/sim_system_info.h"

namespace pelorin {

void PrintTo(const UltraHDEncoderCapacity& capacity, std::ostream* out);

namespace {

namespace Probe = UltraHDEncoderProbe;
using namespace std::chrono_literals;
constexpr double kNoLatency = std::numeric_limits<double>::infinity();

// What becomes of frame `frame` of a run at `width` and `rate`: out after
// that many nanoseconds, or failed (nothing).
using Latency = std::function<std::optional<std::uint64_t>(std::int64_t width, std::int64_t rate, std::int64_t frame)>;

// The frame rate a frame's duration in µs stands for.
std::int64_t rateOf(std::int64_t duration) { return std::llround(1e6 / double(duration)); }

// The simulated encoder, with every output stamped on the test's clock: the
// frame's submission instant plus its latency. A thread other than the main
// one reads the clock as the arrival of the output it is handing on.
class TimedEncoders final : public encoder::CompressionSessionFactory {
 public:
  TimedEncoders(base::VirtualMainQueue& queue, Latency latency) : queue_(queue), latency_(std::move(latency)) {}

  std::uint64_t clock() const { return std::uint64_t(queue_.now().time_since_epoch().count()); }
  std::uint64_t uptime() const { return std::this_thread::get_id() == main_ ? clock() : arrival_.load(); }

  encoder::CreatedSession create(const encoder::SessionRequest& request) override {
    // Called by the run right before it takes its start instant.
    auto run = std::make_shared<Run>();
    run->start = clock();
    run->framesBefore = sim.journal().frames.size();
    encoder::SessionRequest timed = request;
    timed.output = [this, run, width = request.width, inner = request.output](
                       std::uint64_t reference, encoder::Status status, encoder::InfoFlags flags,
                       const encoder::Sample* sample) {
      std::optional<std::uint64_t> latency;
      if (sample) {
        const std::int64_t rate = rateOf(sample->duration);
        const std::int64_t frame = (sample->pts * rate + 500000) / 1000000;
        latency = latency_(width, rate, frame);
        if (latency) arrival_ = run->start + std::uint64_t(frame) * std::uint64_t(1000000000 / rate) + *latency;
      }
      if (sample && !latency) {
        inner(reference, encoder::kEncoderMalfunction, 0, nullptr);
      } else {
        inner(reference, status, flags, sample);
      }
      run->outputs += 1;
    };
    auto created = sim.create(timed);
    if (created.session) {
      std::lock_guard lock(mutex_);
      current_ = run;
    }
    return created;
  }

  // Serves the queue until every frame the run handed over by now has come
  // out, so the capture never holds more than one.
  void settle() {
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(mutex_);
      run = current_;
    }
    if (!run) return;
    ASSERT_TRUE(queue_.runUntil([&] { return sim.journal().frames.size() > run->framesBefore; }));
    const std::int64_t rate = rateOf(sim.journal().frames[run->framesBefore].duration);
    const std::uint64_t interval = 1000000000 / std::uint64_t(rate);
    const std::size_t due = std::min<std::uint64_t>(std::uint64_t(rate), (clock() - run->start) / interval + 1);
    ASSERT_TRUE(queue_.runUntil([&] {
      const std::size_t encoded = sim.journal().frames.size() - run->framesBefore;
      return encoded >= due && std::size_t(run->outputs) >= encoded;
    }));
  }

  encoder::sim::SimEncoderFactory sim;

 private:
  struct Run {
    std::uint64_t start = 0;
    std::size_t framesBefore = 0;
    std::atomic<std::size_t> outputs{0};
  };
  base::VirtualMainQueue& queue_;
  Latency latency_;
  const std::thread::id main_ = std::this_thread::get_id();
  std::atomic<std::uint64_t> arrival_{0};
  std::mutex mutex_;
  std::shared_ptr<Run> current_;
};

class ProbeRuns : public ::testing::Test {
 protected:
  void use(Latency latency) { encoders = std::make_shared<TimedEncoders>(queue, std::move(latency)); }
  Probe::Wiring wiring() {
    return {&queue, encoders, [e = encoders.get()] { return e->uptime(); }};
  }
  // Moves the clock in 4 ms steps, letting every frame out before the next
  // step, until `done` or `limit`. The clock moves only while the run
  // sleeps: a stop ends on the capture queue, in real time.
  void drive(const std::function<bool()>& done, base::Duration limit) {
    for (base::Duration moved{}; !done() && moved < limit; moved += 4ms) {
      encoders->settle();
      queue.advance(4ms);
      queue.runUntil([&] { return done() || queue.pendingTimers() > 0; });
    }
  }

  base::VirtualMainQueue queue;
  std::shared_ptr<TimedEncoders> encoders;
  std::shared_ptr<system::SimSystemInfo> info = std::make_shared<system::SimSystemInfo>();
};

TEST_F(ProbeRuns, MeasurementVerdictsFromTheLatenciesOfRealRuns) {
  struct Case {
    const char* what;
    Latency latency;
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;  // width, frame rate
    UltraHDEncoderCapacity expected;
  };
  const auto ms = [](double value) { return std::uint64_t(std::llround(value * 1e6)); };
  const Case cases[] = {
      {"60 kept: 4K p95 of 16.0 ms",
       [=](std::int64_t width, std::int64_t, std::int64_t frame) -> std::optional<std::uint64_t> {
         if (width == 1920) return ms(4);
         return frame < 5 ? ms(100) : ms(frame % 2 ? 8 : 16);  // the warm-up is left out
       },
       {{1920, 60}, {3840, 60}},
       {60, 8.0, 16.0, 4.0, "", ""}},
      {"4K p95 of 16.7 ms: 30 tried with fresh runs",
       [=](std::int64_t width, std::int64_t, std::int64_t frame) -> std::optional<std::uint64_t> {
         if (width == 1920) return ms(4);
         return ms(frame % 2 ? 8 : 16.7);
       },
       {{1920, 60}, {3840, 60}, {1920, 30}, {3840, 30}},
       {30, 8.0, 16.7, 4.0, "", ""}},
      {"3 of 55 4K frames lost at 60, 1 of 25 at 30",
       [=](std::int64_t width, std::int64_t rate, std::int64_t frame) -> std::optional<std::uint64_t> {
         const bool lost = rate == 60 ? frame == 10 || frame == 20 || frame == 30 : frame == 10;
         if (width == 3840 && lost) return std::nullopt;
         return ms(width == 1920 ? 5 : 9);
       },
       {{1920, 60}, {3840, 60}, {1920, 30}, {3840, 30}},
       {30, 9.0, 9.0, 5.0, "", ""}},
      {"no 4K output at all: frame rate 0, +∞",
       [=](std::int64_t width, std::int64_t, std::int64_t) -> std::optional<std::uint64_t> {
         if (width == 3840) return std::nullopt;
         return ms(5);
       },
       {{1920, 60}, {3840, 60}, {1920, 30}, {3840, 30}},
       {0, kNoLatency, kNoLatency, 5.0, "", ""}},
  };
  for (const Case& c : cases) {
    use(c.latency);
    const auto began = queue.now();
    auto measuring = base::spawn(queue, Probe::measure(wiring(), info));
    drive([&] { return measuring.done(); }, 10s);
    ASSERT_TRUE(measuring.done()) << c.what;
    UltraHDEncoderCapacity expected = c.expected;
    expected.machine = Probe::machine(*info);
    expected.system = Probe::systemVersion(*info);
    EXPECT_EQ(measuring.result(), expected) << c.what;

    // Each run: one session of the run's size, one second of frames at
    // i/R s, then a 300 ms drain.
    const auto journal = encoders->sim.journal();
    ASSERT_EQ(journal.creates.size(), c.runs.size()) << c.what;
    EXPECT_EQ(journal.invalidations, int(c.runs.size())) << c.what;
    std::size_t frame = 0;
    for (std::size_t r = 0; r < c.runs.size(); ++r) {
      const auto [width, rate] = c.runs[r];
      EXPECT_EQ(journal.creates[r].width, width) << c.what;
      for (std::int64_t i = 0; i < rate; ++i, ++frame) {
        ASSERT_LT(frame, journal.frames.size()) << c.what;
        EXPECT_EQ(journal.frames[frame].pts, Probe::presentationMicroseconds(i, rate)) << c.what << " " << i;
      }
    }
    EXPECT_EQ(frame, journal.frames.size()) << c.what;
    const double seconds = base::seconds(queue.now() - began);
    EXPECT_GE(seconds, 1.3 * double(c.runs.size()) - 0.01) << c.what;
    EXPECT_LE(seconds, 1.3 * double(c.runs.size()) + 0.02) << c.what;
  }
}

TEST_F(ProbeRuns, CancellationDuringASleepGivesNothingAndEndsTheEncoder) {
  use([](std::int64_t, std::int64_t, std::int64_t) { return std::optional<std::uint64_t>(3000000); });
  auto measuring = base::spawn(queue, Probe::measure(wiring(), info));
  drive([] { return false; }, 500ms);
  ASSERT_FALSE(measuring.done());
  encoders->settle();  // the frame handed over at the last step is in
  const std::size_t submitted = encoders->sim.journal().frames.size();
  EXPECT_GE(submitted, 29u);
  measuring.cancel();
  queue.runUntilIdle();
  ASSERT_TRUE(measuring.done());
  EXPECT_EQ(measuring.result(), std::nullopt);
  EXPECT_EQ(encoders->sim.journal().invalidations, 1);
  queue.advance(2s);
  EXPECT_EQ(encoders->sim.journal().frames.size(), submitted);
  EXPECT_EQ(encoders->sim.journal().creates.size(), 1u);
}

TEST_F(ProbeRuns, AFailedRunGivesNothingAtOnce) {
  use([](std::int64_t, std::int64_t, std::int64_t) { return std::optional<std::uint64_t>(3000000); });
  // The 4K encoder cannot start.
  encoders->sim.scriptCreates({{}, {encoder::kEncoderNotFound}, {encoder::kEncoderNotFound}});
  auto measuring = base::spawn(queue, Probe::measure(wiring(), info));
  drive([&] { return measuring.done(); }, 3s);
  ASSERT_TRUE(measuring.done());
  EXPECT_EQ(measuring.result(), std::nullopt);
  EXPECT_EQ(encoders->sim.journal().frames.size(), 60u);

  // A run of itself reports why.
  encoders->sim.scriptCreates({{encoder::kEncoderNotFound}, {encoder::kEncoderNotFound}});
  auto running = base::spawn(queue, Probe::run(wiring(), Probe::fullHDQuality(30)));
  ASSERT_TRUE(running.done());
  EXPECT_THROW(running.result(), CastError);
  for (std::int64_t rate : {0, -30}) {
    auto refused = base::spawn(queue, Probe::run(wiring(), VideoQuality{"odd", 640, 360, 1000000, rate}));
    ASSERT_TRUE(refused.done());
    try {
      refused.result();
      ADD_FAILURE() << rate;
    } catch (const CastError& error) {
      EXPECT_EQ(error.message, "probe sample");
    }
  }
}

TEST(UltraHDEncoderProbeSample, TimingOfOneSecondOfFrames) {
  std::shared_ptr<const video::Picture> picture = Probe::picture(VideoQuality{"small", 64, 36, 0, 30}, 2);
  const auto sample = Probe::sampleBuffer(picture, base::MediaTime::make(7, 60), 60);
  EXPECT_EQ(sample.picture, picture);
  EXPECT_EQ(sample.pts, base::MediaTime::make(7, 60));
  EXPECT_EQ(sample.duration, base::MediaTime::make(1, 60));
  struct Bad {
    std::shared_ptr<const video::Picture> picture;
    base::MediaTime pts;
    std::int64_t rate;
  };
  for (const Bad& bad : {Bad{nullptr, base::MediaTime::make(0, 60), 60}, Bad{picture, base::MediaTime::invalid(), 60},
                         Bad{picture, base::MediaTime::make(0, 60), 0},
                         Bad{picture, base::MediaTime::make(0, 60), std::int64_t(1) << 40}}) {
    try {
      Probe::sampleBuffer(bad.picture, bad.pts, bad.rate);
      ADD_FAILURE() << bad.rate;
    } catch (const CastError& error) {
      EXPECT_EQ(error.message, "probe sample");
    }
  }
}

}  // namespace
}  // namespace pelorin
