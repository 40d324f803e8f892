// Glass to glass at 1920 × 1080, 60 frames per second, through the model's
// session: a marker painted on the bench's own Xvfb until the receiver
// simulator holds a frame that FFmpeg's H.264 decoder shows with the marker.
// The real X11 capture, x264, sender and TLS channel run; the receiver's
// playout delay is not counted (the frame is taken as soon as it is whole).
// The marker goes on and off 40 times; reports the median and 95th percentile.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdio>

#include "bench_cores.h"
#include "session_harness.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"
#include "support/x_painter.h"
#include "support/x_server.h"

namespace pelorin::testing {
namespace {

// Away from the pointer, which sits in the middle of the screen.
constexpr int kMarkerX = 300, kMarkerY = 200, kMarkerSize = 200;

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(q * double(values.size() - 1) + 0.5))];
}

// Decodes the received access units in order; tells whether the newest
// picture shows the marker.
class MarkerReader {
 public:
  MarkerReader() {
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(h264);
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(context_, h264, nullptr);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~MarkerReader() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  // The marker's luma of the last picture out of `accessUnit`; nothing without one.
  std::optional<int> read(std::vector<std::uint8_t> accessUnit) {
    packet_->data = accessUnit.data();
    packet_->size = static_cast<int>(accessUnit.size());
    if (avcodec_send_packet(context_, packet_) < 0) return std::nullopt;
    std::optional<int> luma;
    while (avcodec_receive_frame(context_, frame_) == 0) {
      if (frame_->width < kMarkerX + kMarkerSize || frame_->height < kMarkerY + kMarkerSize) continue;
      const int x = kMarkerX + kMarkerSize / 2, y = kMarkerY + kMarkerSize / 2;
      luma = frame_->data[0][y * frame_->linesize[0] + x];
    }
    return luma;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

class GlassHarness final : public SessionHarness {
 public:
  // Latencies in ms of `marks` marker changes; empty with `why` on failure.
  std::vector<double> measure(int marks, std::string& why) {
    auto server = TestXServer::xvfb(1920, 1080);
    if (!server->running()) {
      why = "no Xvfb: " + server->failure();
      return {};
    }
    XPainter painter(server->display());
    painter.fill(0, 0, 1920, 1080, 0x202020);
    service = std::make_shared<platform::X11CaptureService>(server->display());
    encoderFactory = std::make_shared<encoder::ffmpeg::FfmpegEncoderFactory>();
    environment = {{"ORVANTA_NO_AUDIO", "1"}};
    create();
    model->setQuality(*VideoQuality::fromRawValue("fullHD1080"));
    startSelected();

    // The model's clock follows the real one, so its timers fall due as they would.
    Steady::time_point last = Steady::now();
    auto run = [&](const std::function<bool()>& done) {
      const Steady::time_point now = Steady::now();
      queue.advance(std::chrono::duration_cast<base::Duration>(now - last));
      last = now;
      return queue.runUntil(done, 1ms);
    };
    MarkerReader reader;
    std::size_t decoded = 0;
    std::optional<int> luma;
    auto readNew = [&] {
      const auto frames = simulator.frames(0);
      for (; decoded < frames.size(); ++decoded) {
        if (auto read = reader.read(frames[decoded].payload)) luma = read;
      }
    };
    // Live, then one second of a changing corner so the encoder runs warm.
    const Steady::time_point warmUp = Steady::now() + 10s;
    while (!(model->streaming() && !simulator.frames(0).empty())) {
      run([] { return false; });
      if (Steady::now() > warmUp) {
        why = "not streaming: " + model->phase() + " " + model->error().value_or("");
        return {};
      }
    }
    for (int i = 0; i < 60; ++i) {
      painter.fill(0, 0, 64, 64, i % 2 ? 0x404040 : 0x606060);
      const Steady::time_point next = Steady::now() + 16ms;
      while (Steady::now() < next) run([] { return false; });
    }
    readNew();
    std::vector<double> latencies;
    for (int mark = 0; mark < marks; ++mark) {
      const bool on = mark % 2 == 0;
      const Steady::time_point painted = Steady::now();
      painter.fill(kMarkerX, kMarkerY, kMarkerSize, kMarkerSize, on ? 0xFFFFFF : 0x202020);
      const auto shows = [&] {
        readNew();
        return luma && (on ? *luma > 180 : *luma < 80);
      };
      while (!shows()) {
        run(shows);
        if (Steady::now() - painted > 5s) {
          why = "the marker never reached the TV (frames " + std::to_string(simulator.frames(0).size()) + ", luma " + (luma ? std::to_string(*luma) : std::string("none")) + ", mark " + std::to_string(mark) + ")";
          return {};
        }
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(Steady::now() - painted).count());
      // Settle before the next change.
      const Steady::time_point settle = Steady::now() + 100ms;
      while (Steady::now() < settle) run([] { return false; });
      readNew();
    }
    stop();
    model.reset();
    service.reset();
    return latencies;
  }
};

void BM_GlassToGlass1080p60(benchmark::State& state) {
  av_log_set_level(AV_LOG_QUIET);
  std::vector<double> latencies;
  for (auto _ : state) {
    GlassHarness harness;
    std::string why;
    latencies = harness.measure(40, why);
    harness.finish();
    if (latencies.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
  const int cores = static_cast<int>(bench::allowedCores().size());
  state.counters["median_ms"] = percentile(latencies, 0.5);
  state.counters["p95_ms"] = percentile(latencies, 0.95);
  state.counters["cores"] = cores;
  std::printf("glass to glass 1080p60, %zu marker changes on %d cores: median %.1f ms, p95 %.1f ms (goal: median <= 50 ms)\n",
              latencies.size(), cores, percentile(latencies, 0.5), percentile(latencies, 0.95));
}
BENCHMARK(BM_GlassToGlass1080p60)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace pelorin::testing
