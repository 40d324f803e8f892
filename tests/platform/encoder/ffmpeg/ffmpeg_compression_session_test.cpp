// Real libx264 and libx265 sessions fed with moving synthetic pictures: what
// comes out is checked NAL by NAL here and decoded by ffprobe.
#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/encoder/output_recorder.h"
#include "support/process.h"
#include "support/temp_dir.h"

// libx265 3.5 loses some of its frame filter's buffers at close.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace pelorin::encoder::ffmpeg {
namespace {

using Output = RecordedOutput;
using Recorder = OutputRecorder;

// A checkerboard drifting by (4, 2) pixels a frame under fresh noise, so the
// encoder always has detail to spend bits on.
std::shared_ptr<video::Picture> movingPicture(int width, int height, int frame) {
  auto picture = video::Picture::make(width, height);
  // The seed depends on the frame number alone, so a run can be repeated exactly while each frame
  // still gets its own noise.
  std::uint32_t seed = static_cast<std::uint32_t>(frame + 1) * 2654435761u;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = picture->plane(0) + y * picture->stride(0);
    for (int x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // Cells are 16 pixels square. The pixel at (0, 0) is dark in frame 0 and light in frame 4,
      // where 4 * 4 / 16 adds one to the sum and 2 * 4 / 16 still adds nothing.
      const bool light = (((x + 4 * frame) / 16) + ((y + 2 * frame) / 16)) % 2 != 0;
      // The top five bits of the seed add 0 to 31, so luma stays within 50 to 81 or 170 to 201 and
      // cannot wrap around in a byte.
      row[x] = static_cast<std::uint8_t>((light ? 170 : 50) + (seed >> 27));
    }
  }
  for (int y = 0; y < picture->planeRows(1); ++y) {
    std::uint8_t* row = picture->plane(1) + y * picture->stride(1);
    // x / 2 gives both bytes of a chroma pair the same value, between 112 and 143, which is close
    // to the neutral 128 and moves on by one each frame.
    for (int x = 0; x < picture->planeWidthBytes(1); ++x) row[x] = static_cast<std::uint8_t>(112 + (x / 2 + frame) % 32);
  }
  picture->attachments = {1, 1, 1};
  return picture;
}

// The NAL units of a sample with 4-byte lengths; fails the test on a bad record.
std::vector<Bytes> nals(const Sample& sample) {
  std::vector<Bytes> units;
  const Bytes& d = *sample.data;
  std::size_t offset = 0;
  // Walks from length to length. For 00 00 00 02 41 9a, n is 2, the unit is the last two bytes and
  // offset becomes 6, the end of the data.
  while (offset < d.size()) {
    EXPECT_LE(offset + 4, d.size());
    // EXPECT only records the failure, so the loop has to leave by itself before it reads past the
    // end.
    if (offset + 4 > d.size()) break;
    // Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 would
    // not fit in an int.
    const std::size_t n = (std::size_t{d[offset]} << 24) | (std::size_t{d[offset + 1]} << 16) |
                          (std::size_t{d[offset + 2]} << 8) | d[offset + 3];
    EXPECT_GT(n, 0u);
    EXPECT_LE(offset + 4 + n, d.size());
    // A zero length is refused as well, so callers may read the first byte of any unit they get.
    if (n == 0 || offset + 4 + n > d.size()) break;
    units.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(offset + 4),
                       d.begin() + static_cast<std::ptrdiff_t>(offset + 4 + n));
    offset += 4 + n;
  }
  return units;
}

// HEVC keeps the type in the six bits above the lowest bit of the first byte, H.264 in the low
// five bits: 0x26 gives 19 and 0x65 gives 5. The unit must not be empty.
int nalType(Codec codec, const Bytes& unit) { return codec == Codec::hevc ? (unit[0] >> 1) & 0x3f : unit[0] & 0x1f; }

// Checks that a sample's pictures are all IDR slices for a key frame and
// none for another frame.
void expectSlices(Codec codec, const Sample& sample, bool key) {
  int idr = 0, slices = 0;
  for (const Bytes& unit : nals(sample)) {
    const int type = nalType(codec, unit);
    // In HEVC, types 19 and 20 are the IDR slices and all types below 32 carry picture data.
    // Parameter sets and SEI units therefore count neither as slices nor as IDR.
    const bool isIdr = codec == Codec::hevc ? type == 19 || type == 20 : type == 5;
    const bool isSlice = codec == Codec::hevc ? type < 32 : type == 1 || type == 5;
    idr += isIdr;
    slices += isSlice;
  }
  // Without this check a sample holding no slice at all would pass as an ordinary frame, since its
  // IDR count is zero too.
  EXPECT_GT(slices, 0);
  EXPECT_EQ(idr, key ? slices : 0);
}

void appendStartCoded(std::string& stream, const Bytes& unit) {
  // The explicit length is needed because the literal begins with a zero byte; taken as a C string
  // it would append nothing.
  stream.append("\0\0\0\1", 4);
  stream.append(reinterpret_cast<const char*>(unit.data()), unit.size());
}

// The samples as an Annex B file, parameter sets before each key frame.
std::filesystem::path writeStream(const testing::TempDir& dir, const std::vector<Output>& outputs, Codec codec) {
  std::string stream;
  for (const Output& output : outputs) {
    if (!output.sample) continue;
    // notSync is an optional and is read without a check, so the outputs passed in must have it
    // set. False marks a key frame, which gets the parameter sets in front so that decoding can
    // start there.
    if (!*output.sample->notSync) {
      for (const Bytes& set : output.sample->format->parameterSets) appendStartCoded(stream, set);
    }
    for (const Bytes& unit : nals(*output.sample)) appendStartCoded(stream, unit);
  }
  auto path = dir / (codec == Codec::hevc ? "out.hevc" : "out.h264");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before ffprobe opens it.
  std::ofstream(path, std::ios::binary) << stream;
  return path;
}

using Fields = std::map<std::string, std::string>;

// The colour description every stream of ours carries.
const Fields kBt709Limited = {
    {"color_range", "tv"}, {"color_space", "bt709"}, {"color_primaries", "bt709"}, {"color_transfer", "bt709"}};

// Only the expected keys are compared. Other fields are ignored, and a missing one shows up as
// "(none)" in the failure message instead of ending the test.
void expectFields(const Fields& actual, const Fields& expected) {
  for (const auto& [key, value] : expected) {
    auto found = actual.find(key);
    EXPECT_EQ(found == actual.end() ? "(none)" : found->second, value) << key;
  }
}

Fields probeStream(const std::filesystem::path& file) {
  auto result = testing::runProcess(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,profile,width,height,has_b_frames,color_range,color_space,color_transfer,color_primaries",
       "-of", "default=noprint_wrappers=1", file.string()});
  // A failed run is recorded here but parsing goes on, so the caller sees missing fields as
  // further failures.
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  Fields fields;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    // With the wrappers turned off ffprobe prints one key=value pair a line, split here at the
    // first '='.
    auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// Frame by frame: "1,I" for a key frame, "0,P" otherwise.
std::vector<std::string> probeFrames(const std::filesystem::path& file) {
  auto result = testing::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "frame=key_frame,pict_type", "-of", "csv=p=0", file.string()});
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  std::vector<std::string> frames;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    // The search starts at index 2, past the comma in "1,I". Anything after a second comma is cut
    // off, and when there is none the whole line is kept.
    if (!line.empty()) frames.push_back(line.substr(0, line.find(',', 2)));
  }
  return frames;
}

// The recorder's handler holds a pointer to the recorder, so the order of the members matters: the
// session, declared last, is destroyed first and cannot call a dead recorder. The struct is passed
// around by unique_ptr so that the recorder keeps its address.
struct Session {
  Recorder recorder;
  std::unique_ptr<CompressionSession> session;
};

// Configured as a casting session configures it.
std::unique_ptr<Session> makeSession(std::int32_t width, std::int32_t height, Codec codec, bool lowLatency,
                                     std::int64_t bitRate, std::int64_t frameRate, FfmpegEncoderOptions options = {}) {
  // This replaces whatever limit the caller's options carry. It is long enough that a slow machine
  // does not turn an encode into a timeout.
  options.completeTimeLimit = std::chrono::seconds(30);
  auto s = std::make_unique<Session>();
  FfmpegEncoderFactory factory(options);
  CreatedSession created = factory.create({width, height, codec, {true, lowLatency}, s->recorder.handler()});
  EXPECT_EQ(created.status, kNoError);
  // The caller gets a null pointer and must check it with ASSERT_TRUE before using the session.
  if (!created.session) return nullptr;
  s->session = std::move(created.session);
  CompressionSession& c = *s->session;
  const ProfileLevel profile =
      codec == Codec::hevc ? ProfileLevel::hevcMainAutoLevel : ProfileLevel::h264BaselineAutoLevel;
  EXPECT_EQ(c.setProperty(Property::realTime, true), kNoError);
  EXPECT_EQ(c.setProperty(Property::allowFrameReordering, false), kNoError);
  EXPECT_EQ(c.setProperty(Property::maxFrameDelayCount, std::int64_t{0}), kNoError);
  EXPECT_EQ(c.setProperty(Property::profileLevel, profile), kNoError);
  if (codec == Codec::hevc) {
    EXPECT_EQ(c.setProperty(Property::referenceBufferCount, std::int64_t{1}), kNoError);
  }
  EXPECT_EQ(c.setProperty(Property::averageBitRate, bitRate), kNoError);
  EXPECT_EQ(c.setProperty(Property::expectedFrameRate, frameRate), kNoError);
  // Both limits put the next automatic key frame an hour away, 108000 frames at 30 fps. In these
  // short tests any later key frame is therefore one that was forced.
  EXPECT_EQ(c.setProperty(Property::maxKeyFrameInterval, frameRate * 3600), kNoError);
  EXPECT_EQ(c.setProperty(Property::maxKeyFrameIntervalDuration, std::int64_t{3600}), kNoError);
  // Preparation comes last because an open encoder refuses some of these properties, such as the
  // expected frame rate.
  EXPECT_EQ(c.prepareToEncodeFrames(), kNoError);
  return s;
}

// Times are in microseconds. Each is worked out from the frame number instead of by adding rounded
// durations, so the error does not build up: at 30 fps frames 1, 2 and 3 are at 33333, 66666 and
// 100000.
constexpr std::int64_t ptsOf(int frame, std::int64_t fps) { return frame * 1'000'000 / fps; }

// Encodes `frames` moving pictures, forcing key frames where asked, and
// checks after each one that its output is already there.
void encodeMoving(Session& s, int width, int height, int frames, std::int64_t fps, const std::set<int>& keys) {
  for (int i = 0; i < frames; ++i) {
    const std::int64_t pts = ptsOf(i, fps);
    EncodeResult result = s.session->encodeFrame(movingPicture(width, height, i), pts, 1'000'000 / fps,
                                                 keys.contains(i), static_cast<std::uint64_t>(1000 + i));
    // A failed ASSERT only returns from this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(result.status, kNoError);
    ASSERT_EQ(result.flags & kFrameDropped, 0u);
    // Completing up to this frame's own time, before the next frame is submitted, exposes any
    // lookahead or reordering: an encoder that needed later pictures could not have delivered
    // output i + 1 by now.
    ASSERT_EQ(s.session->completeFrames(pts), kNoError);
    ASSERT_EQ(s.recorder.count(), static_cast<std::size_t>(i + 1)) << "frame " << i << " held back";
  }
}

TEST(FfmpegCompressionSession, H264IsConstrainedBaselineWithIdrOnlyWhenAskedAndHoldsItsRate) {
  constexpr int kWidth = 640, kHeight = 360, kFrames = 300;
  constexpr std::int64_t kFps = 30, kBitRate = 1'000'000;
  // Frame 0 opens the stream; the other two are spaced unevenly, so a regular key-frame interval
  // could not match them by chance.
  const std::set<int> keys = {0, 100, 217};
  // The same demands hold with and without the low-latency flag in the encoder specification.
  for (bool lowLatency : {true, false}) {
    SCOPED_TRACE(lowLatency ? "low latency" : "plain");
    auto s = makeSession(kWidth, kHeight, Codec::h264, lowLatency, kBitRate, kFps);
    ASSERT_TRUE(s);
    ASSERT_NO_FATAL_FAILURE(encodeMoving(*s, kWidth, kHeight, kFrames, kFps, keys));
    EXPECT_EQ(s->session->completeFrames(std::nullopt), kNoError);
    auto outputs = s->recorder.outputs();
    ASSERT_EQ(outputs.size(), static_cast<std::size_t>(kFrames));

    std::size_t bytes = 0;
    for (int i = 0; i < kFrames; ++i) {
      const Output& o = outputs[static_cast<std::size_t>(i)];
      SCOPED_TRACE(i);
      // References start at 1000 and rise with the frames, so this proves that outputs come in
      // submission order with none lost or repeated.
      ASSERT_EQ(o.reference, static_cast<std::uint64_t>(1000 + i));
      ASSERT_EQ(o.status, kNoError);
      // The fields below are dereferenced, so a missing one has to stop the test here.
      ASSERT_TRUE(o.sample && o.sample->data && o.sample->format && o.sample->notSync);
      const Sample& sample = *o.sample;
      EXPECT_TRUE(sample.dataReady);
      EXPECT_EQ(sample.pts, ptsOf(i, kFps));
      EXPECT_EQ(sample.duration, 1'000'000 / kFps);
      EXPECT_EQ(sample.format->subtype, MediaSubtype::avc1);
      EXPECT_EQ(sample.format->nalUnitHeaderLength, 4);
      ASSERT_EQ(sample.format->parameterSets.size(), 2u);
      // Type 7 is the sequence parameter set and type 8 the picture parameter set, in the order a
      // decoder needs them.
      EXPECT_EQ(nalType(Codec::h264, sample.format->parameterSets[0]), 7);
      EXPECT_EQ(nalType(Codec::h264, sample.format->parameterSets[1]), 8);
      const bool key = keys.contains(i);
      EXPECT_EQ(*sample.notSync, !key);
      expectSlices(Codec::h264, sample, key);
      bytes += sample.data->size();
    }
    // 300 frames at 30 fps last 10 seconds, so 1 Mbit/s comes to 1,250,000 bytes, and the 20
    // percent margin accepts 1,000,000 to 1,500,000. The 4-byte lengths are counted too, but the
    // parameter sets, held in the format, are not.
    const double rate = static_cast<double>(bytes) * 8.0 * kFps / kFrames;
    EXPECT_NEAR(rate, kBitRate, 0.2 * kBitRate);

    testing::TempDir dir;
    auto file = writeStream(dir, outputs, Codec::h264);
    auto stream = probeStream(file);
    expectFields(stream, {{"codec_name", "h264"}, {"profile", "Constrained Baseline"}, {"has_b_frames", "0"},
                          {"width", "640"}, {"height", "360"}});
    expectFields(stream, kBt709Limited);
    auto frames = probeFrames(file);
    // One probed frame for each sample shows that every sample is a whole picture; a split or
    // merged one would change the count.
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
      // This repeats the key-frame check through an independent parser, and also shows that each
      // frame between the keys is a P picture.
      EXPECT_EQ(frames[static_cast<std::size_t>(i)], keys.contains(i) ? "1,I" : "0,P") << i;
    }
  }
}

TEST(FfmpegCompressionSession, HevcMainAt2160pGivesIdrKeyFramesWithoutDelay) {
  constexpr int kWidth = 3840, kHeight = 2160, kFrames = 4;
  constexpr std::int64_t kFps = 30;
  const std::set<int> keys = {0, 2};
  auto s = makeSession(kWidth, kHeight, Codec::hevc, true, 20'000'000, kFps);
  ASSERT_TRUE(s);
  ASSERT_NO_FATAL_FAILURE(encodeMoving(*s, kWidth, kHeight, kFrames, kFps, keys));
  // encodeMoving has already asserted one output per frame, so indexing up to kFrames is within
  // bounds.
  auto outputs = s->recorder.outputs();
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    const Output& o = outputs[static_cast<std::size_t>(i)];
    ASSERT_TRUE(o.sample && o.sample->data && o.sample->notSync);
    const Sample& sample = *o.sample;
    EXPECT_EQ(sample.format->subtype, MediaSubtype::hvc1);
    ASSERT_EQ(sample.format->parameterSets.size(), 3u);
    // HEVC needs three sets, in the order video (32), sequence (33) and picture (34).
    for (int k = 0; k < 3; ++k) EXPECT_EQ(nalType(Codec::hevc, sample.format->parameterSets[k]), 32 + k);
    EXPECT_EQ(*sample.notSync, !keys.contains(i));
    expectSlices(Codec::hevc, sample, keys.contains(i));
  }
  testing::TempDir dir;
  auto file = writeStream(dir, outputs, Codec::hevc);
  auto stream = probeStream(file);
  expectFields(stream, {{"codec_name", "hevc"}, {"profile", "Main"}, {"width", "3840"}, {"height", "2160"}});
  expectFields(stream, kBt709Limited);
  EXPECT_EQ(probeFrames(file), (std::vector<std::string>{"1,I", "0,P", "1,I", "0,P"}));
}

TEST(FfmpegCompressionSession, RefusesPicturesItCannotReadAndTimesThatDoNotRise) {
  for (Codec codec : {Codec::h264, Codec::hevc}) {
    SCOPED_TRACE(codec == Codec::hevc ? "HEVC" : "H.264");
    auto s = makeSession(320, 180, codec, true, 500'000, 30);
    ASSERT_TRUE(s);
    auto good = movingPicture(320, 180, 0);
    struct Case {
      const char* name;
      std::shared_ptr<const video::Picture> picture;
      std::int64_t pts;
      Status expected;
    } cases[] = {
        {"no picture", nullptr, 0, kParameterError},
        {"narrower", movingPicture(318, 180, 0), 0, kParameterError},
        {"wider and taller", movingPicture(640, 360, 0), 0, kParameterError},
        {"the session's size", good, 1000, kNoError},
        {"the same time again", good, 1000, kInvalidTimestamp},
        {"an earlier time", good, 988, kInvalidTimestamp},
        {"12 µs later", good, 1012, kNoError},
    };
    // References run from 1 to 7 in table order, including the refused calls, so the outputs can
    // be matched to the fourth and seventh cases.
    std::uint64_t reference = 0;
    for (const Case& c : cases) {
      // The order of the cases matters, since each time is judged against the last accepted one.
      // After 1000, both 1000 and 988 are refused, and 1012 then passes because a refused time
      // does not replace it.
      EXPECT_EQ(s->session->encodeFrame(c.picture, c.pts, 33'333, false, ++reference).status, c.expected) << c.name;
    }
    EXPECT_EQ(s->session->completeFrames(std::nullopt), kNoError);
    auto outputs = s->recorder.outputs();
    // A refused frame is reported by the call's return value alone and leaves no output behind.
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].reference, 4u);
    EXPECT_EQ(outputs[1].reference, 7u);
    EXPECT_TRUE(outputs[0].sample && outputs[1].sample);
  }
}

TEST(FfmpegCompressionSession, NothingIsCalledBackOnceInvalidateReturns) {
  for (Codec codec : {Codec::h264, Codec::hevc}) {
    SCOPED_TRACE(codec == Codec::hevc ? "HEVC" : "H.264");
    // The receiver dies right after invalidate: a late call would touch
    // freed memory (AddressSanitizer).
    struct Receiver {
      std::mutex mutex;
      std::condition_variable changed;
      int calls = 0;
      bool inside = false;
      bool released = false;
    };
    // The receiver lives on the heap so that it can be freed while the session still exists.
    auto receiver = std::make_unique<Receiver>();
    FfmpegEncoderFactory factory({.completeTimeLimit = std::chrono::seconds(30)});
    auto created = factory.create({640, 360, codec, {true, true},
                                   [r = receiver.get()](std::uint64_t, Status, InfoFlags, const Sample*) {
                                     std::unique_lock lock(r->mutex);
                                     r->inside = true;
                                     ++r->calls;
                                     r->changed.notify_all();
                                     // The first output waits, so frames are still in flight.
                                     r->changed.wait(lock, [r] { return r->released; });
                                     r->inside = false;
                                   }});
    ASSERT_TRUE(created.session);
    auto& session = *created.session;
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(session.encodeFrame(movingPicture(640, 360, i), ptsOf(i, 30), 33'333, i == 0, 1 + i).status, kNoError);
    }
    {
      std::unique_lock lock(receiver->mutex);
      // From here on the handler is known to be inside its first call, which is the situation
      // invalidate has to deal with.
      receiver->changed.wait(lock, [&] { return receiver->calls > 0; });
    }
    int callsWhenReturned = -1;
    bool insideWhenReturned = true;
    // invalidate runs on its own thread because it has to wait for the call in progress, and that
    // call ends only once this thread sets released. Calling it here first would block both.
    std::thread invalidating([&] {
      session.invalidate();
      std::lock_guard lock(receiver->mutex);
      // Both values are taken right after invalidate returns, before the receiver is freed, so
      // they show what was still running at that moment.
      callsWhenReturned = receiver->calls;
      insideWhenReturned = receiver->inside;
    });
    {
      std::lock_guard lock(receiver->mutex);
      receiver->released = true;
      receiver->changed.notify_all();
    }
    invalidating.join();
    EXPECT_FALSE(insideWhenReturned);
    EXPECT_GE(callsWhenReturned, 1);
    // Eight frames were accepted, so fewer calls mean that invalidate cut off those still waiting.
    EXPECT_LT(callsWhenReturned, 8);
    receiver.reset();
    // An invalidated session still answers calls, with an error, until it is destroyed.
    EXPECT_EQ(session.completeFrames(std::nullopt), kInvalidSession);
    EXPECT_EQ(session.encodeFrame(movingPicture(640, 360, 9), ptsOf(9, 30), 33'333, false, 10).status,
              kInvalidSession);
    created.session.reset();  // the encoder thread ends here, skipping the frames left
  }
}

TEST(FfmpegCompressionSession, CreationRefusesSizesTheEncodersCannotTake) {
  FfmpegEncoderFactory factory;
  // Two sizes differ by one pixel from 640x360, which other tests open successfully: an odd width
  // or height cannot be halved for 4:2:0 chroma. The rest are too small, empty, negative or, at
  // 16386, even but too large.
  const std::pair<std::int32_t, std::int32_t> sizes[] = {{641, 360}, {640, 361}, {8, 8}, {0, 0}, {-2, 360}, {16386, 360}};
  for (auto [width, height] : sizes) {
    CreatedSession created = factory.create({width, height, Codec::h264, {}, nullptr});
    EXPECT_EQ(created.status, kParameterError) << width << "x" << height;
    EXPECT_FALSE(created.session);
  }
}

TEST(FfmpegCompressionSession, PropertiesItTakesAndRefuses) {
  const auto h264 = Codec::h264;
  const auto hevc = Codec::hevc;
  struct Case {
    const char* name;
    Codec codec;
    bool prepared;
    Property key;
    PropertyValue value;
    Status expected;
  } cases[] = {
      {"the hardware flag is read only", h264, false, Property::usingHardwareAcceleratedVideoEncoder, true,
       kPropertyReadOnly},
      {"a frame delay of zero", hevc, false, Property::maxFrameDelayCount, std::int64_t{0}, kNoError},
      {"the H.264 profile on HEVC", hevc, false, Property::profileLevel, ProfileLevel::h264BaselineAutoLevel,
       kParameterError},
      {"the HEVC profile on H.264", h264, false, Property::profileLevel, ProfileLevel::hevcMainAutoLevel,
       kParameterError},
      {"a number for a flag", h264, false, Property::realTime, std::int64_t{1}, kParameterError},
      {"a negative bit rate", h264, false, Property::averageBitRate, std::int64_t{-1}, kParameterError},
      {"no reference frame", hevc, false, Property::referenceBufferCount, std::int64_t{0}, kParameterError},
      {"the key-frame interval in seconds", h264, false, Property::maxKeyFrameIntervalDuration, std::int64_t{3600},
       kNoError},
      {"the frame rate once open", h264, true, Property::expectedFrameRate, std::int64_t{60}, kPropertyNotSupported},
      {"the H.264 bit rate once open", h264, true, Property::averageBitRate, std::int64_t{2'000'000}, kNoError},
      {"the HEVC bit rate once open", hevc, true, Property::averageBitRate, std::int64_t{2'000'000},
       kPropertyNotSupported},
  };
  FfmpegEncoderFactory factory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = factory.create({320, 180, c.codec, {true, true}, nullptr});
    ASSERT_TRUE(created.session);
    // Some properties change their answer once the encoder is open, so those cases prepare the
    // session before setting anything.
    if (c.prepared) { ASSERT_EQ(created.session->prepareToEncodeFrames(), kNoError); }
    EXPECT_EQ(created.session->setProperty(c.key, c.value), c.expected);
    CopiedProperty copied = created.session->copyProperty(c.key);
    // This case comes first because the H.264 change succeeds, yet the value still cannot be read
    // back; the general rule below would expect it to be.
    if (c.prepared && c.key == Property::averageBitRate) {
      // The running encoder's rate cannot be read back.
      EXPECT_EQ(copied.status, kPropertyNotSupported);
      EXPECT_FALSE(copied.value);
    } else if (c.expected == kNoError) {
      EXPECT_EQ(copied.value, std::optional<PropertyValue>(c.value));
    } else if (c.key != Property::usingHardwareAcceleratedVideoEncoder) {
      // A refused value must not be stored, and none of these properties was set before, so there
      // is nothing to read. The hardware flag is left out because it has a value of its own,
      // checked below.
      EXPECT_FALSE(copied.value);
    }
    EXPECT_EQ(created.session->copyProperty(Property::usingHardwareAcceleratedVideoEncoder).value,
              std::optional<PropertyValue>(false));
  }
}

TEST(FfmpegCompressionSession, TheRateInForceCanBeSetAgainOnceOpenSoARefusedChangeCanBeUndone) {
  FfmpegEncoderFactory factory;
  for (Codec codec : {Codec::h264, Codec::hevc}) {
    SCOPED_TRACE(codec == Codec::h264 ? "H.264" : "HEVC");
    auto created = factory.create({320, 180, codec, {true, true}, nullptr});
    ASSERT_TRUE(created.session);
    ASSERT_EQ(created.session->setProperty(Property::averageBitRate, std::int64_t{3'000'000}), kNoError);
    ASSERT_EQ(created.session->prepareToEncodeFrames(), kNoError);
    // After this call H.264 runs at 2,000,000, while HEVC has refused the change and stays at
    // 3,000,000.
    EXPECT_EQ(created.session->setProperty(Property::averageBitRate, std::int64_t{2'000'000}),
              codec == Codec::h264 ? kNoError : kPropertyNotSupported);
    // Setting the rate in force again has to succeed for both codecs, even for HEVC, which takes
    // no other rate once open. A caller can then restore the old value after a refusal without
    // handling the codecs separately.
    EXPECT_EQ(created.session->setProperty(Property::averageBitRate, codec == Codec::h264 ? std::int64_t{2'000'000}
                                                                                          : std::int64_t{3'000'000}),
              kNoError);
    EXPECT_EQ(created.session->copyProperty(Property::averageBitRate).status, kPropertyNotSupported);
  }
}

TEST(FfmpegCompressionSession, H264FollowsABitRateChangedWhileEncoding) {
  constexpr std::int64_t kFps = 30;
  auto s = makeSession(640, 360, Codec::h264, true, 1'000'000, kFps);
  ASSERT_TRUE(s);
  for (int i = 0; i < 240; ++i) {
    if (i == 120) {
      // The rate changes between two frames of the same session, with no new preparation and no
      // forced key frame.
      ASSERT_EQ(s->session->setProperty(Property::averageBitRate, std::int64_t{300'000}), kNoError);
    }
    ASSERT_EQ(s->session->encodeFrame(movingPicture(640, 360, i), ptsOf(i, kFps), 33'333, i == 0, 1 + i).status,
              kNoError);
  }
  ASSERT_EQ(s->session->completeFrames(std::nullopt), kNoError);
  auto outputs = s->recorder.outputs();
  ASSERT_EQ(outputs.size(), 240u);
  // Average bits per second over the frames from `from` up to but not including `to`.
  auto rate = [&](int from, int to) {
    std::size_t bytes = 0;
    for (int i = from; i < to; ++i) bytes += outputs[static_cast<std::size_t>(i)].sample->data->size();
    return static_cast<double>(bytes) * 8.0 * kFps / (to - from);
  };
  // Each window skips the 30 frames after the start or the change, one second for the rate control
  // to settle, and then covers 90 frames. Over those 3 seconds the targets are 375,000 and 112,500
  // bytes, each with a 20 percent margin.
  EXPECT_NEAR(rate(30, 120), 1'000'000, 200'000);
  EXPECT_NEAR(rate(150, 240), 300'000, 60'000);
}

// Huge pages the kernel backs the process with, in KiB (smaps' AnonHugePages).
std::int64_t hugePagesKiB() {
  std::ifstream smaps("/proc/self/smaps");
  std::int64_t total = 0;
  for (std::string line; std::getline(smaps, line);) {
    // The prefix is 14 characters long. stoll skips the blanks after it and stops at the unit, and
    // the figures of all mappings are added up.
    if (line.rfind("AnonHugePages:", 0) == 0) total += std::stoll(line.substr(14));
  }
  return total;
}

TEST(FfmpegCompressionSession, A1080pH264SessionLeavesNoHugePagesResident) {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(setting, modes);
  // The kernel puts the active mode in brackets, as in "always [madvise] never". A missing file
  // leaves the string empty, and in both cases the test could not fail, so it is skipped.
  if (modes.empty() || modes.find("[never]") != std::string::npos) GTEST_SKIP() << "no huge pages on this kernel";
  constexpr std::int64_t kFps = 30;
  FfmpegEncoderOptions options;
  options.cores = 4;  // four slice threads at 1080p, each with its own output buffer
  auto s = makeSession(1920, 1080, Codec::h264, true, 8'000'000, kFps, options);
  ASSERT_TRUE(s);
  ASSERT_NO_FATAL_FAILURE(encodeMoving(*s, 1920, 1080, 8, kFps, {0}));
  // Measured while the session is still open, since closing it would release the buffers in
  // question. The figure covers the whole process, not just the encoder.
  EXPECT_EQ(hugePagesKiB(), 0);
}

TEST(FfmpegPresetChoice, SlowestPresetWithin60PercentOfTheFrameInterval) {
  // The two measurements differ only in their time, so the last two cases show its effect alone:
  // the quick one lifts 1080p60 on 2 cores from ultrafast to veryfast, and the slow one lowers
  // 1080p30 on 8 cores from veryfast to superfast.
  const MeasuredEncodeTime quick{X264Preset::ultrafast, 1920 * 1080, 3.0};
  const MeasuredEncodeTime slow{X264Preset::ultrafast, 1920 * 1080, 12.0};
  // The budget is 0.6 of the frame interval, about 10 ms at 60 fps and 20 ms at 30 fps. When even
  // the quickest preset exceeds it, ultrafast is still returned. An empty measurement leaves the
  // choice to the built-in estimates.
  struct Case {
    const char* name;
    std::int64_t width, height;
    double frameRate;
    PresetBasis basis;
    X264Preset expected;
  } cases[] = {
      {"1080p60 on 2 cores: nothing fits", 1920, 1080, 60, {2, {}}, X264Preset::ultrafast},
      {"1080p30 on 2 cores", 1920, 1080, 30, {2, {}}, X264Preset::superfast},
      {"1080p30 on 8 cores", 1920, 1080, 30, {8, {}}, X264Preset::veryfast},
      {"360p30 on 1 core", 640, 360, 30, {1, {}}, X264Preset::veryfast},
      {"2160p30 on 8 cores", 3840, 2160, 30, {8, {}}, X264Preset::superfast},
      {"2160p60 on 8 cores", 3840, 2160, 60, {8, {}}, X264Preset::ultrafast},
      {"a frame rate of 0 counts as 1", 3840, 2160, 0, {1, {}}, X264Preset::veryfast},
      {"measured quicker than the table", 1920, 1080, 60, {2, quick}, X264Preset::veryfast},
      {"measured slower than the table", 1920, 1080, 30, {8, slow}, X264Preset::superfast},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseX264Preset(c.width, c.height, c.frameRate, c.basis), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace pelorin::encoder::ffmpeg
