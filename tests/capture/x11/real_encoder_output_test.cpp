// What leaves the capture on the real encoders, read back by ffprobe and
// ffmpeg: moving content from the X server through x264 and x265, a frame
// lost after the encoder took it, and the 4K probe measuring this machine.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <sstream>

#include "base/defaults.h"
#include "base/poll_main_queue.h"
#include "base/task.h"
#include "base/virtual_main_queue.h"
#include "capture/screen_capture.h"
#include "capture/ultra_hd_encoder_probe.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "capture/patient_encoder.h"
#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"
#include "platform/system/system_info.h"
#include "support/file_contents.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_noise.h"
#include "support/x_server.h"

// libx265 keeps some of its frame buffers until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace pelorin {
namespace {

using platform::ContentFilter;

std::uint64_t uptime() { return std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()); }

struct Output {
  std::mutex mutex;
  Bytes stream;
  std::vector<std::size_t> sizes;
  std::vector<std::int64_t> pts;
  std::vector<bool> keys;
  std::vector<int> firstNalTypes;  // of each access unit's first picture unit

  std::size_t count() {
    std::lock_guard lock(mutex);
    return keys.size();
  }
};

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nalTypes(const Bytes& unit, bool hevc) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 4 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 0 && unit[i + 3] == 1) {
      types.push_back(hevc ? (unit[i + 4] >> 1) & 0x3F : unit[i + 4] & 0x1F);
    }
  }
  return types;
}

std::string written(const testing::TempDir& temp, const std::string& name, const Bytes& bytes) {
  const std::string path = (temp / name).string();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

// ffprobe's "key=value" lines of the first video stream.
std::map<std::string, std::string> streamFields(const std::string& path) {
  const auto probe = testing::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=codec_name,profile,width,height,has_b_frames,color_range,"
                                          "color_space,color_primaries,color_transfer",
                                          "-of", "default=noprint_wrappers=1", path});
  EXPECT_EQ(probe.exitCode, 0) << probe.errors;
  std::map<std::string, std::string> fields;
  std::istringstream lines(probe.output);
  for (std::string line; std::getline(lines, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

std::vector<bool> probedKeyFlags(const std::string& path) {
  const auto probe = testing::runProcess(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=key_frame", "-of", "csv=p=0", path});
  EXPECT_EQ(probe.exitCode, 0) << probe.errors;
  std::vector<bool> keys;
  std::istringstream lines(probe.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) keys.push_back(line[0] == '1');
  }
  return keys;
}

void expectDecodesCleanly(const std::string& path) {
  const auto decoded = testing::runProcess({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"});
  EXPECT_EQ(decoded.exitCode, 0);
  EXPECT_EQ(decoded.errors, "");
}

Bytes fileBytes(const std::string& path) { return testing::fileContents<Bytes>(path); }

double psnrOf(double squares, double count) {
  const double mse = squares / count;
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

double bytePsnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  double squares = 0;
  for (std::size_t i = 0; i < a.size(); ++i) squares += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return psnrOf(squares, double(a.size()));
}

class RealEncoderOutput : public ::testing::Test {
 protected:
  std::unique_ptr<ScreenCapture> makeCapture(std::shared_ptr<platform::CaptureService> service,
                                             std::shared_ptr<encoder::CompressionSessionFactory> encoders, bool hevc) {
    ScreenCapture::Wiring wiring;
    wiring.mainQueue = &queue;
    wiring.service = std::move(service);
    wiring.encoderFactory = std::move(encoders);
    wiring.uptime = uptime;
    if (labFolder) {
      wiring.bundleIdentifier = "app.pelorin.mac.lab";
      wiring.labFolder = *labFolder;
    }
    auto capture = std::make_unique<ScreenCapture>(wiring, std::map<std::string, std::string>{});
    capture->onFrame = [this, hevc](const Bytes& unit, std::int64_t pts, bool key) {
      std::lock_guard lock(output.mutex);
      output.stream.insert(output.stream.end(), unit.begin(), unit.end());
      output.sizes.push_back(unit.size());
      output.pts.push_back(pts);
      output.keys.push_back(key);
      int first = -1;
      for (int type : nalTypes(unit, hevc)) {
        if (hevc ? type < 32 : type == 1 || type == 5) {
          first = type;
          break;
        }
      }
      output.firstNalTypes.push_back(first);
    };
    capture->onError = [this](const std::string& message) { errors.push_back(message); };
    return capture;
  }

  std::string outcome(base::Task<> task) {
    auto handle = base::spawn(queue, std::move(task));
    EXPECT_TRUE(queue.runUntil([&] { return handle.done(); }, std::chrono::seconds(30)));
    try {
      handle.result();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

  // Captures the whole screen of `server` at `quality` while `painter`
  // changes it once per frame, for `frames` frames; then the last picture
  // again for a few frames, so the encoder refines it, until nothing new
  // comes for half a second.
  void captureScreen(testing::TestXServer& server, testing::XNoisePainter& painter, const VideoQuality& quality, bool hevc,
                     std::size_t frames) {
    auto service = std::make_shared<platform::X11CaptureService>(server.display());
    auto content = std::get<platform::ShareableContent>(service->readContent(false));
    ASSERT_FALSE(content.displays.empty());
    const auto display = content.displays.front();
    auto capture = makeCapture(service, testing::patientEncoders(), hevc);
    painter.step();
    ASSERT_EQ(outcome(capture->start({ContentFilter::ofDisplay(display)}, {std::nullopt}, quality, false,
                                     AudioCodec::aac, {display.displayID})),
              "");
    for (std::size_t frame = 1; frame <= frames; ++frame) {
      ASSERT_TRUE(queue.runUntil([&] { return output.count() >= frame; }, std::chrono::seconds(30))) << frame;
      painter.step();
    }
    for (int again = 0; again < 10; ++again) {
      const std::size_t seen = output.count();
      painter.repaint();
      ASSERT_TRUE(queue.runUntil([&] { return output.count() > seen; }, std::chrono::seconds(30)));
    }
    for (std::size_t seen = 0; seen != output.count();) {
      seen = output.count();
      queue.runUntil([&] { return output.count() > seen; }, std::chrono::milliseconds(500));
    }
    ASSERT_EQ(outcome(capture->stop()), "");
    capture.reset();
    EXPECT_EQ(errors, std::vector<std::string>{});
  }

  // The raw stream decodes without a message, has the `expected` stream
  // fields and BT.709 limited range, and the key flags onFrame gave: the
  // first frame only.
  void expectOneKeyFrameStream(const std::string& path, std::map<std::string, std::string> expected) {
    expectDecodesCleanly(path);
    expected.insert({{"color_range", "tv"},
                     {"color_space", "bt709"},
                     {"color_primaries", "bt709"},
                     {"color_transfer", "bt709"}});
    const auto fields = streamFields(path);
    for (const auto& [key, value] : expected) {
      EXPECT_EQ(fields.contains(key) ? fields.at(key) : "(none)", value) << key;
    }
    EXPECT_EQ(probedKeyFlags(path), output.keys);
    ASSERT_FALSE(output.keys.empty());
    EXPECT_TRUE(output.keys[0]);
    EXPECT_EQ(std::count(output.keys.begin(), output.keys.end(), true), 1);
  }

  base::VirtualMainQueue queue;
  Output output;
  std::vector<std::string> errors;
  testing::TempDir temp;
  // Set: the capture is the lab build's, with its tuning files here.
  std::optional<std::filesystem::path> labFolder;
};

// 300 frames of moving content through x264: one IDR (the first frame), no
// other key frame, no B-frames, BT.709 limited range, and the rate held.
TEST_F(RealEncoderOutput, H264FromTheScreenHoldsItsRateWithOneIdrAndBt709) {
  auto server = testing::TestXServer::xvfb(640, 360);
  ASSERT_TRUE(server->running()) << server->failure();
  testing::XNoisePainter painter(server->display(), 640, 360);
  const VideoQuality quality{"test", 640, 360, 2'000'000, 30};
  captureScreen(*server, painter, quality, false, 300);

  const std::string path = written(temp, "screen.h264", output.stream);
  expectOneKeyFrameStream(path, {{"codec_name", "h264"}, {"profile", "Constrained Baseline"}, {"has_b_frames", "0"}});
  ASSERT_GE(output.keys.size(), 300u);
  EXPECT_EQ(output.firstNalTypes[0], 5);
  EXPECT_EQ(std::count(output.firstNalTypes.begin(), output.firstNalTypes.end(), 5), 1);
  // Parameter sets open the stream, before the IDR.
  EXPECT_EQ(nalTypes(output.stream, false).at(0), 7);
  EXPECT_EQ(nalTypes(output.stream, false).at(1), 8);

  // The last picture the TV shows is what the screen shows (ffmpeg's own
  // grab of it as the reference). Another picture of the noise would give
  // about 8 dB.
  const std::string shown = (temp / "shown.rgb").string(), screen = (temp / "screen.rgb").string();
  const auto decoded = testing::runProcess(
      {"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", shown});
  ASSERT_EQ(decoded.exitCode, 0) << decoded.errors;
  const auto grabbed = testing::runProcess({"ffmpeg", "-v", "error", "-f", "x11grab", "-video_size", "640x360", "-i",
                                            server->display(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                            "rgb24", "-y", screen});
  ASSERT_EQ(grabbed.exitCode, 0) << grabbed.errors;
  const Bytes shownBytes = fileBytes(shown), screenBytes = fileBytes(screen);
  constexpr std::size_t kPictureBytes = 640 * 360 * 3;
  ASSERT_EQ(shownBytes.size(), output.keys.size() * kPictureBytes);
  ASSERT_EQ(screenBytes.size(), kPictureBytes);
  const double psnr = bytePsnr(std::span(shownBytes).last(kPictureBytes), screenBytes);
  std::printf("last picture against the screen: %.1f dB\n", psnr);
  EXPECT_GE(psnr, 35.0);

  // The rate over the moving frames after the first: bits per frame × frame
  // rate (the last picture's refinements are cheap by nature).
  std::size_t bytes = 0;
  for (std::size_t i = 1; i < 300; ++i) bytes += output.sizes[i];
  const double rate = double(bytes) * 8 * 30 / 299.0;
  std::printf("x264 640x360 at 2 Mbit/s: %.0f bit/s over 299 moving frames\n", rate);
  EXPECT_NEAR(rate, 2'000'000, 400'000);
}

// A few 3840×2160 frames through x265: HEVC Main, IDR key frame behind VPS,
// SPS and PPS, BT.709 limited range, as many frames as onFrame saw.
TEST_F(RealEncoderOutput, HevcFromA4KScreenIsMainWithAnIdrBehindItsParameterSets) {
  auto server = testing::TestXServer::xvfb(3840, 2160);
  ASSERT_TRUE(server->running()) << server->failure();
  testing::XNoisePainter painter(server->display(), 3840, 2160);
  captureScreen(*server, painter, VideoQuality{"uhd2160", 3840, 2160, 24'000'000, 30}, true, 5);

  const std::string path = written(temp, "screen.hevc", output.stream);
  expectOneKeyFrameStream(path, {{"codec_name", "hevc"}, {"profile", "Main"}, {"width", "3840"}, {"height", "2160"}});
  ASSERT_GE(output.keys.size(), 5u);
  const auto first = nalTypes(output.stream, true);
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ((std::vector<int>(first.begin(), first.begin() + 3)), (std::vector<int>{32, 33, 34}));
  EXPECT_TRUE(output.firstNalTypes[0] == 19 || output.firstNalTypes[0] == 20) << output.firstNalTypes[0];
}

// The lab build's live tuning on x264: a file asking half the rate and a key
// frame every 2 s retunes the running encoder. libavcodec cannot read the
// rate back, so the honest answer is "acceptedUnverified".
TEST_F(RealEncoderOutput, ALabTuningFileRetunesTheRunningX264) {
  auto server = testing::TestXServer::xvfb(640, 360);
  ASSERT_TRUE(server->running()) << server->failure();
  testing::XNoisePainter painter(server->display(), 640, 360);
  labFolder = temp / "lab";
  std::filesystem::create_directory(*labFolder);
  std::ofstream(*labFolder / "live-tuning.json")
      << R"({"version":1,"revision":1,"admissionEnabled":true,"bitRate":1000000,"keyframeIntervalSeconds":2})";
  captureScreen(*server, painter, VideoQuality{"test", 640, 360, 2'000'000, 30}, false, 240);

  // Key frames: the first, then each the first frame at least 2 s after the
  // previous key frame (frames come as the machine allows: the bound is the
  // frame before it).
  const std::string path = written(temp, "tuned.h264", output.stream);
  expectDecodesCleanly(path);
  EXPECT_EQ(probedKeyFlags(path), output.keys);
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < output.keys.size(); ++i) {
    if (output.keys[i]) keys.push_back(i);
  }
  ASSERT_GE(keys.size(), 3u) << "240 frames span at least 4 s";
  EXPECT_EQ(keys[0], 0u);
  for (std::size_t k = 1; k < keys.size(); ++k) {
    const std::int64_t previous = output.pts[keys[k - 1]];
    EXPECT_GE(output.pts[keys[k]] - previous, 2'000'000) << k;
    EXPECT_LT(output.pts[keys[k] - 1] - previous, 2'000'000) << k;
  }

  // The rate from the second key frame on (the new rate is long in force):
  // bits per frame at 30 frames a second, within ±20 % of 1 Mbit/s.
  std::size_t bytes = 0;
  for (std::size_t i = keys[1]; i < output.sizes.size(); ++i) bytes += output.sizes[i];
  const double rate = double(bytes) * 8 * 30 / double(output.sizes.size() - keys[1]);
  std::printf("x264 retuned to 1 Mbit/s: %.0f bit/s\n", rate);
  EXPECT_NEAR(rate, 1'000'000, 200'000);

  const std::string status = (*labFolder / "live-tuning-status.json").string();
  const auto parsed = testing::runProcess({"/usr/bin/python3", "-m", "json.tool", status});
  ASSERT_EQ(parsed.exitCode, 0) << parsed.errors;
  EXPECT_NE(parsed.output.find(R"("phase": "acceptedUnverified")"), std::string::npos) << parsed.output;
  EXPECT_EQ(testing::runProcess({"stat", "-c", "%a", status}).output, "600\n");
  EXPECT_EQ(testing::runProcess({"stat", "-c", "%a", labFolder->string()}).output, "700\n");
}

// What the real encoders answer to the tuning's bit-rate change once open:
// x264 takes it but cannot read it back; x265 refuses it, and setting the
// rate in force again undoes nothing it cannot check either.
TEST(LabTuningOnFfmpeg, PhasesTheRealEncodersProduce) {
  const capture::LabTuningSettings previous{1, 0, true, 2'000'000, 0}, requested{1, 1, true, 1'000'000, 2};
  encoder::ffmpeg::FfmpegEncoderFactory factory;
  for (auto [codec, phase] : {std::pair{encoder::Codec::h264, "acceptedUnverified"},
                              std::pair{encoder::Codec::hevc, "rejectedRollbackUnverified"}}) {
    SCOPED_TRACE(phase);
    auto created = factory.create({320, 180, codec, {true, true}, nullptr});
    ASSERT_TRUE(created.session);
    ASSERT_EQ(created.session->setProperty(encoder::Property::averageBitRate, previous.bitRate), encoder::kNoError);
    ASSERT_EQ(created.session->prepareToEncodeFrames(), encoder::kNoError);
    const auto result = capture::LabVTLiveTuning::apply(requested, previous, *created.session);
    EXPECT_EQ(result.phase, phase);
    EXPECT_EQ(result.propertyStatus.at("bitRate"), codec == encoder::Codec::h264 ? 0 : encoder::kPropertyNotSupported);
  }
}

// x264 sessions whose output of one chosen frame arrives without its data, as
// if it were lost after the encoder took it.
class LosingEncoders final : public encoder::CompressionSessionFactory {
 public:
  explicit LosingEncoders(std::int64_t lostPts) : lostPts_(lostPts) {}
  encoder::CreatedSession create(const encoder::SessionRequest& request) override {
    encoder::SessionRequest losing = request;
    losing.output = [lost = lostPts_, inner = request.output](std::uint64_t reference, encoder::Status status,
                                                             encoder::InfoFlags flags, const encoder::Sample* sample) {
      if (sample && sample->pts == lost) {
        encoder::Sample empty = *sample;
        empty.dataReady = false;
        inner(reference, status, flags, &empty);
        return;
      }
      inner(reference, status, flags, sample);
    };
    return real_.create(losing);
  }

 private:
  std::int64_t lostPts_;
  encoder::ffmpeg::FfmpegEncoderFactory real_;
};

// A gradient with a bright square that moves every frame.
std::shared_ptr<const video::Picture> movingPicture(int width, int height, int frame) {
  auto picture = video::Picture::make(width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = picture->plane(0) + y * picture->stride(0);
    for (int x = 0; x < width; ++x) row[x] = std::uint8_t(40 + (x + y + 3 * frame) % 120);
  }
  const int left = (frame * 13) % (width - 48), top = (frame * 7) % (height - 48);
  for (int y = top; y < top + 48; ++y) std::memset(picture->plane(0) + y * picture->stride(0) + left, 230, 48);
  std::memset(picture->plane(1), 128, std::size_t(picture->stride(1) * picture->planeRows(1)));
  return picture;
}

double lumaPsnr(const video::Picture& source, const std::uint8_t* decoded) {
  double squares = 0;
  for (int y = 0; y < source.height(); ++y) {
    for (int x = 0; x < source.width(); ++x) {
      const double d = double(source.plane(0)[y * source.stride(0) + x]) - decoded[y * source.width() + x];
      squares += d * d;
    }
  }
  return psnrOf(squares, double(source.width()) * source.height());
}

// Frame k is lost after a good encoder status: the next frame handed on is an
// IDR picture, and every picture the TV decodes matches its source.
TEST_F(RealEncoderOutput, AFrameLostAfterTheEncoderIsFollowedByAnIdrAndNothingDecodesWrong) {
  constexpr int kWidth = 320, kHeight = 240, kFrames = 30, kLost = 12;
  const auto lostPts = base::MediaTime::make(kLost, 30).rescaled(base::MediaTime::kMicroseconds).value;
  auto capture = makeCapture(nullptr, std::make_shared<LosingEncoders>(lostPts), false);
  capture->prepareEncoder(VideoQuality{"test", kWidth, kHeight, 1'500'000, 30});
  std::map<std::int64_t, std::shared_ptr<const video::Picture>> sources;
  for (int i = 0; i < kFrames; ++i) {
    auto picture = movingPicture(kWidth, kHeight, i);
    const auto timestamp = base::MediaTime::make(i, 30);
    sources[timestamp.rescaled(base::MediaTime::kMicroseconds).value] = picture;
    capture->encode(picture, timestamp);
    // One frame at a time: the loss is seen before the next frame goes in.
    ASSERT_TRUE(queue.runUntil([&] {
      if (i == kLost) return capture->submissionsForTesting().dropped == 1;
      return output.count() >= std::size_t(i < kLost ? i + 1 : i);
    })) << i;
  }
  ASSERT_EQ(outcome(capture->stop()), "");
  capture.reset();
  EXPECT_TRUE(errors.empty()) << "one lost frame is recovered, not reported";

  ASSERT_EQ(output.pts.size(), std::size_t(kFrames - 1));
  EXPECT_EQ(output.pts[kLost], base::MediaTime::make(kLost + 1, 30).rescaled(base::MediaTime::kMicroseconds).value);
  EXPECT_TRUE(output.keys[kLost]);
  EXPECT_EQ(output.firstNalTypes[kLost], 5);
  EXPECT_EQ(std::count(output.keys.begin(), output.keys.end(), true), 2);

  const std::string path = written(temp, "lost.h264", output.stream);
  expectDecodesCleanly(path);
  const std::string raw = (temp / "lost.y").string();
  const auto decoded = testing::runProcess(
      {"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "gray", "-y", raw});
  ASSERT_EQ(decoded.exitCode, 0) << decoded.errors;
  const Bytes pictures = fileBytes(raw);
  ASSERT_EQ(pictures.size(), output.pts.size() * kWidth * kHeight);
  for (std::size_t i = 0; i < output.pts.size(); ++i) {
    const double psnr = lumaPsnr(*sources.at(output.pts[i]), pictures.data() + i * kWidth * kHeight);
    EXPECT_GE(psnr, 30.0) << "frame " << i << " at " << output.pts[i];
  }
}

// The probe on this machine's own encoders, in real time: every run ends,
// and the verdict is stored and found again. Like the session, which probes
// only a calm computer, it asks 1080p at 30 for at least 95 % of its frames
// only when the computer is calm.
TEST(UltraHDEncoderProbeOnFfmpeg, MeasuresThisMachineAndKeepsTheVerdict) {
  base::PollMainQueue queue;
  const UltraHDEncoderProbe::Wiring wiring{&queue, std::make_shared<encoder::ffmpeg::FfmpegEncoderFactory>(), uptime};
  const auto info = system::runningSystem();
  const bool calm = UltraHDEncoderProbe::macIsCalm(*info);
  auto fullHD = base::spawn(queue, UltraHDEncoderProbe::run(wiring, UltraHDEncoderProbe::fullHDQuality(30)));
  ASSERT_TRUE(queue.runUntil([&] { return fullHD.done(); }, std::chrono::seconds(30)));
  const auto run = fullHD.result();
  std::printf("1080p30 (%s): %lld of %lld frames, median %.2f ms, p95 %.2f ms\n", calm ? "calm" : "busy",
              (long long)run.measuredCount, (long long)run.submittedCount, run.medianMilliseconds,
              run.p95Milliseconds);
  EXPECT_EQ(run.submittedCount, 25);
  EXPECT_GE(run.measuredCount, 1);
  if (calm) {
    EXPECT_GE(run.measuredCount * 100, run.submittedCount * 95);
  }

  const auto began = std::chrono::steady_clock::now();
  auto measuring = base::spawn(queue, UltraHDEncoderProbe::measure(wiring, info));
  ASSERT_TRUE(queue.runUntil([&] { return measuring.done(); }, std::chrono::seconds(90)));
  const auto capacity = measuring.result();
  ASSERT_TRUE(capacity);
  std::printf("measure: %.1f s; 4K at %lld i/s, 4K median %.2f ms, p95 %.2f ms, 1080p median %.2f ms (%s)\n",
              base::seconds(std::chrono::steady_clock::now() - began), (long long)capacity->frameRate,
              capacity->ultraHDMedianMilliseconds, capacity->ultraHDP95Milliseconds,
              capacity->fullHDMedianMilliseconds, capacity->machine.c_str());
  EXPECT_TRUE(capacity->frameRate == 0 || capacity->frameRate == 30 || capacity->frameRate == 60);
  EXPECT_EQ(capacity->machine, UltraHDEncoderProbe::machine(*info));

  testing::TempDir dir;
  {
    base::FileDefaults defaults(dir / "settings.json");
    UltraHDEncoderProbe::store(*capacity, defaults);
  }
  base::FileDefaults reread(dir / "settings.json");
  EXPECT_EQ(UltraHDEncoderProbe::cached(reread, *info), capacity);
}

}  // namespace
}  // namespace pelorin
