/*
 * Encodes pictures to H.264 or HEVC on a thread of its own per session. Properties set by the
 * caller gather under a mutex until the first prepare or encode call turns them into an open codec
 * context. From then on an accepted frame becomes a task on the session's serial queue, which
 * wraps or converts the picture, sends it to libavcodec, matches the packets to their frames by
 * pts and hands length-prefixed samples to the output gate. Failures before acceptance are
 * returned by the call; later ones arrive through the gate. Once open, only the H.264 bit rate
 * changes, carried by the next frame.
 */
#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"

#include <sched.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "base/serial_queue.h"
#include "platform/encoder/ffmpeg/annex_b.h"
#include "platform/encoder/ffmpeg/small_pages.h"
#include "platform/video/ffmpeg/av_frame.h"

namespace pelorin::encoder::ffmpeg {
namespace {

// The picture size the table below was measured at; estimates scale from it in proportion to the
// pixel count.
constexpr double kFullHDPixels = 1920.0 * 1080.0;
// Milliseconds per 1920×1080 frame of moving content with our x264 settings
// on 2 cores: bench/encoder in real time (ultrafast, superfast, veryfast) on
// 2 cores of an 8-core development machine.
constexpr double kFullHDMillisecondsOn2Cores[] = {13.5, 16.8, 26.0};
// Part of the frame interval an encode may fill: at 30 fps, 0.6 × 33.3 = 20 ms.
constexpr double kBudgetShare = 0.6;

// The enumerator's value is the table index, so the table must keep the order of X264Preset and
// have an entry for each of its values.
double cost(X264Preset preset) { return kFullHDMillisecondsOn2Cores[static_cast<int>(preset)]; }

// libx264 encodes one slice per thread; slices much under 270 rows make
// its one-frame VBV undershoot (to 55–65 % of the rate with 4 or 8 slices
// at 640×360), so small pictures get fewer threads than there are cores.
int sliceThreads(std::int64_t height, int cores) {
  // With 8 cores, 360 rows get 1 thread, 720 get 2 and 1080 get 4. The inner max keeps the upper
  // bound from falling below the lower one, for which std::clamp is undefined.
  return static_cast<int>(std::clamp<std::int64_t>(height / 270, 1, std::max(1, cores)));
}

struct CodecContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScalerFree {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};

// Null when the value holds another type, so callers test the pointer before they check the range.
const std::int64_t* integer(const PropertyValue& value) { return std::get_if<std::int64_t>(&value); }

// The properties that shape the encoder, reduced to numbers. Opening reads them all; afterwards
// only bitRate changes, when the worker applies a new rate.
struct Settings {
  std::int64_t bitRate = 0;  // 0: the encoder's own quality-based rate
  std::int64_t frameRate = 30;
  std::optional<std::int64_t> keyFrameInterval;
  std::optional<std::int64_t> keyFrameIntervalSeconds;
  std::optional<std::int64_t> referenceCount;

  // A frame rate of 0 is accepted as a property; counting it as 1 keeps the division in
  // applyRate() defined.
  std::int64_t fps() const { return std::max<std::int64_t>(1, frameRate); }
  // Frames between key frames: the tighter of both limits; an hour when
  // neither is set (key frames come when asked for).
  std::int64_t gop() const {
    // At 30 fps, limits of 60 frames and 1 second give min(60, 30) = 30; with neither it is
    // 108000. A limit of 0 counts as not set.
    std::int64_t frames = fps() * 3600;
    if (keyFrameInterval && *keyFrameInterval > 0) frames = *keyFrameInterval;
    if (keyFrameIntervalSeconds && *keyFrameIntervalSeconds > 0)
      frames = std::min(frames, *keyFrameIntervalSeconds * fps());
    // The upper bound fits an int, which the context's gop_size needs.
    return std::clamp<std::int64_t>(frames, 1, 1 << 30);
  }
};

// Parameter sets of the codec's global header, in index order.
std::vector<Bytes> parameterSets(Codec codec, std::span<const std::uint8_t> extradata) {
  // The map sorts by NAL type, which gives SPS (7), PPS (8) for H.264 and VPS (32), SPS (33), PPS
  // (34) for HEVC, whatever order the header had. The first set of a type wins.
  std::map<int, Bytes> byType;
  for (auto unit : nalUnits(extradata)) {
    // HEVC keeps the type in bits 1 to 6 of the first byte, H.264 in the low five: 0x40 gives 32,
    // 0x67 gives 7. Reading unit[0] relies on nalUnits() leaving out empty units.
    const int type = codec == Codec::hevc ? (unit[0] >> 1) & 0x3f : unit[0] & 0x1f;
    const bool wanted = codec == Codec::hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
    if (wanted && !byType.contains(type)) byType[type] = Bytes(unit.begin(), unit.end());
  }
  std::vector<Bytes> sets;
  for (auto& entry : byType) sets.push_back(std::move(entry.second));
  return sets;
}

// State shared by the session object and the tasks on its queue. The caller's side works under
// `mutex`; the encoder and its buffers belong to the worker once the first frame is queued.
struct Core {
  Core(const SessionRequest& request, const FfmpegEncoderOptions& options)
      : request(request), options(options), gate(request.output, options.completeTimeLimit), queue("encoder.ffmpeg") {}

  // Caller's thread, under `mutex`.
  Status openLocked() {
    // Both prepare and each encode call come through here, so opening twice must do nothing. A
    // failed attempt leaves `context` null, and the next call tries again.
    if (context) return kNoError;
    const bool hevc = request.codec == Codec::hevc;
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (!codec) return kEncoderNotFound;
    // The result is ignored because a refusal costs resident memory, not correctness.
    keepSmallPages();
    std::unique_ptr<AVCodecContext, CodecContextFree> c(avcodec_alloc_context3(codec));
    if (!c) return kAllocationFailed;
    const std::int64_t fps = settings.fps();
    const int cores = options.cores.value_or(availableCores());
    c->width = request.width;
    c->height = request.height;
    // NV12 pictures go to libx264 without a conversion; for libx265 frameFor() turns them into
    // planar ones.
    c->pix_fmt = hevc ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    // Timestamps are passed on unscaled, so a pts counts microseconds.
    c->time_base = {1, 1'000'000};
    c->framerate = {static_cast<int>(std::min<std::int64_t>(fps, 1000)), 1};
    c->gop_size = static_cast<int>(settings.gop());
    c->max_b_frames = 0;
    c->thread_count = hevc ? std::max(1, cores) : sliceThreads(request.height, cores);
    // Puts the parameter sets into extradata, from which the format description is built below,
    // instead of repeating them in the key frames.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // These four only label the samples as limited-range BT.709; no pixel is converted to match.
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
    // The rate buffer has to be in place before avcodec_open2(), which sets up rate control from
    // it.
    applyRate(c.get());
    // For libx265 the count goes into its parameter string below instead.
    if (settings.referenceCount && !hevc) c->refs = static_cast<int>(*settings.referenceCount);

    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "forced-idr", "1", 0);
    if (hevc) {
      av_dict_set(&opts, "preset", "ultrafast", 0);
      av_dict_set(&opts, "profile", "main", 0);
      // One frame thread avoids the delay of encoding frames in parallel; a closed GOP makes the
      // periodic key frames IDR pictures too.
      std::string params = "frame-threads=1:open-gop=0:scenecut=0:rc-lookahead=0:bframes=0:log-level=error";
      if (settings.referenceCount) params += ":ref=" + std::to_string(*settings.referenceCount);
      av_dict_set(&opts, "x265-params", params.c_str(), 0);
    } else {
      // A fixed preset from the options wins over the estimate. The choice is made once, with the
      // frame rate known at opening.
      preset = options.preset.value_or(chooseX264Preset(request.width, request.height, static_cast<double>(fps),
                                                        {cores, options.measured}));
      av_dict_set(&opts, "preset", presetName(preset), 0);
      av_dict_set(&opts, "profile", "baseline", 0);
      // Whole-pixel motion search: sub-pixel search keeps three half-pixel
      // planes of every reference picture, 14 MB at 1080p (and some CPU).
      av_dict_set(&opts, "x264-params", "scenecut=0:rc-lookahead=0:sync-lookahead=0:bframes=0:subme=0", 0);
    }
    const int opened = avcodec_open2(c.get(), codec, &opts);
    // avcodec_open2() leaves the entries it did not recognise in the dictionary, so it is freed on
    // success and on failure alike.
    av_dict_free(&opts);
    if (opened < 0) return kEncoderMalfunction;

    auto description = std::make_shared<FormatDescription>();
    description->subtype = hevc ? MediaSubtype::hvc1 : MediaSubtype::avc1;
    description->parameterSets = parameterSets(
        request.codec, {c->extradata, static_cast<std::size_t>(std::max(0, c->extradata_size))});
    // Must match the 4-byte lengths that lengthPrefixed() writes in front of each unit.
    description->nalUnitHeaderLength = 4;
    // One set of each type is required: without them a receiver could not set up its decoder from
    // the description.
    if (description->parameterSets.size() != (hevc ? 3u : 2u)) return kEncoderMalfunction;
    format = std::move(description);
    packet.reset(av_packet_alloc());
    if (!packet) return kAllocationFailed;
    // Stored last, because a non-null context is what tells the other methods that the session is
    // open and complete.
    context = std::move(c);
    return kNoError;
  }

  // Serves both the context about to be opened and the running one. At 3,000,000 bit/s and 30 fps
  // the buffer is 100,000 bits with low latency and 3,000,000 without. A rate of 0 leaves the
  // context untouched.
  void applyRate(AVCodecContext* c) const {
    if (settings.bitRate <= 0) return;
    c->bit_rate = settings.bitRate;
    c->rc_max_rate = settings.bitRate;
    const std::int64_t buffer = lowLatency() ? settings.bitRate / settings.fps() : settings.bitRate;
    // The floor keeps tiny rates from giving an almost empty buffer; the ceiling is what the int
    // field can hold.
    c->rc_buffer_size = static_cast<int>(std::clamp<std::int64_t>(buffer, 1000, INT32_MAX));
  }

  bool lowLatency() const { return request.specification.enableLowLatencyRateControl; }

  // Worker thread from here on.
  video::FramePtr frameFor(std::shared_ptr<const video::Picture> picture) {
    if (request.codec == Codec::h264) return video::frameOf(std::move(picture));
    // libx265 takes planar 4:2:0 only.
    if (!i420) {
      i420.reset(av_frame_alloc());
      if (!i420) return nullptr;
      i420->format = AV_PIX_FMT_YUV420P;
      i420->width = request.width;
      i420->height = request.height;
      if (av_frame_get_buffer(i420.get(), 0) < 0) {
        i420.reset();
        return nullptr;
      }
      // Source and target have the same size, so the scaler only splits the interleaved chroma
      // into two planes, and point sampling is enough.
      scaler.reset(sws_getContext(request.width, request.height, AV_PIX_FMT_NV12, request.width, request.height,
                                  AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr));
    }
    // The encoder may still hold a reference to the buffer of the previous frame. In that case
    // this call gives i420 a new buffer, so the picture being encoded is not overwritten.
    if (!scaler || av_frame_make_writable(i420.get()) < 0) return nullptr;
    // Four entries, as swscale reads them.
    const std::uint8_t* source[4] = {picture->plane(0), picture->plane(1), nullptr, nullptr};
    const int strides[4] = {static_cast<int>(picture->stride(0)), static_cast<int>(picture->stride(1)), 0, 0};
    sws_scale(scaler.get(), source, strides, 0, request.height, i420->data, i420->linesize);
    video::FramePtr frame(av_frame_alloc());
    // The caller gets a frame object of its own on the same buffer, so setting pts and picture
    // type leaves i420 as it was.
    if (!frame || av_frame_ref(frame.get(), i420.get()) < 0) return nullptr;
    frame->color_range = AVCOL_RANGE_MPEG;
    return frame;
  }

  void encode(std::shared_ptr<const video::Picture> picture, std::int64_t pts, std::int64_t duration, bool key,
              std::optional<std::int64_t> bitRate) {
    // Frames still queued when the session is invalidated end here, without being encoded.
    if (gate.closed()) return;
    // The rate travels with its frame, so frames queued earlier are still encoded at the old one.
    // The lock is needed because `settings` is shared with the caller's thread.
    if (bitRate) {
      std::lock_guard lock(mutex);
      settings.bitRate = *bitRate;
      applyRate(context.get());  // libx264 reconfigures before this frame
    }
    video::FramePtr frame = frameFor(std::move(picture));
    if (!frame) {
      gate.deliver(pts, kAllocationFailed, kAsynchronous, nullptr);
      return;
    }
    frame->pts = pts;
    // NONE leaves the choice to the encoder, which then follows the key frame interval.
    frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // Entered before sending, since the loop below looks it up when the packet comes out, normally
    // within this same call.
    durations[pts] = duration;
    const int sent = avcodec_send_frame(context.get(), frame.get());
    // The encoder keeps its own reference where it needs one; ours is dropped before the packets
    // are handled.
    frame.reset();
    if (sent < 0) {
      // No packet will come for a refused frame, so its entry would stay in the map.
      durations.erase(pts);
      gate.deliver(pts, kEncoderMalfunction, kAsynchronous, nullptr);
      return;
    }
    // Takes out everything that is ready. A nonzero result ends the loop, usually because the
    // encoder wants the next frame first.
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
      emit(*packet);
      av_packet_unref(packet.get());
    }
  }

  void emit(const AVPacket& p) {
    auto found = durations.find(p.pts);
    if (found == durations.end()) return;  // not a frame of ours
    Sample sample;
    sample.format = format;
    // The encoder's start codes are replaced by lengths, the form the format description
    // announces.
    sample.data = lengthPrefixed({p.data, static_cast<std::size_t>(p.size)});
    sample.notSync = (p.flags & AV_PKT_FLAG_KEY) == 0;
    sample.pts = p.pts;
    sample.duration = found->second;
    durations.erase(found);
    // A packet without a NAL unit is reported as a failure, so a successful output always carries
    // data.
    if (sample.data->empty()) {
      gate.deliver(p.pts, kEncoderMalfunction, kAsynchronous, nullptr);
    } else {
      gate.deliver(p.pts, kNoError, kAsynchronous, &sample);
    }
  }

  const SessionRequest request;
  const FfmpegEncoderOptions options;
  OutputGate gate;

  std::mutex mutex;  // settings, values, opening
  Settings settings;
  // Accepted values exactly as given, for copyProperty() and for recognising a rate that is set
  // again.
  std::map<Property, PropertyValue> values;
  // Set by setProperty() on an open session and taken by the next accepted frame. Several changes
  // between two frames leave just the last.
  std::optional<std::int64_t> pendingBitRate;
  X264Preset preset = X264Preset::ultrafast;

  // Set once under `mutex` before any frame is queued; then the worker's.
  std::unique_ptr<AVCodecContext, CodecContextFree> context;
  // One description shared by all samples of the session.
  std::shared_ptr<const FormatDescription> format;
  std::unique_ptr<AVPacket, PacketFree> packet;
  // Conversion buffer and scaler for HEVC, created with the first frame and reused; H.264 sessions
  // leave them empty.
  video::FramePtr i420;
  std::unique_ptr<SwsContext, ScalerFree> scaler;
  std::map<std::int64_t, std::int64_t> durations;  // pts → duration of frames in the encoder

  base::SerialQueue queue;  // last: its thread ends before the rest goes
};

class FfmpegCompressionSession final : public CompressionSession {
 public:
  explicit FfmpegCompressionSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~FfmpegCompressionSession() override { invalidate(); }

  // Checks a value before storing it, so a refused one leaves the previous value in force. Before
  // opening it lands in `settings`.
  Status setProperty(Property key, const PropertyValue& value) override {
    Core& c = *core_;
    std::lock_guard lock(c.mutex);
    if (c.gate.closed()) return kInvalidSession;
    if (key == Property::usingHardwareAcceleratedVideoEncoder) return kPropertyReadOnly;
    const std::int64_t* number = integer(value);
    const bool flag = std::holds_alternative<bool>(value);
    if (c.context) {
      // Once open, only libx264 retunes, and only its bit rate. The rate in
      // force may be set again anywhere, so a refused change can be undone.
      if (key == Property::averageBitRate && c.values.contains(key) && c.values[key] == value) return kNoError;
      if (key != Property::averageBitRate || c.request.codec != Codec::h264) return kPropertyNotSupported;
      if (!number || *number <= 0) return kParameterError;
      // Only noted here: the worker may be using the context at this moment, so it applies the
      // rate itself.
      c.pendingBitRate = *number;
      c.values[key] = value;
      return kNoError;
    }
    switch (key) {
      case Property::realTime:
      case Property::allowFrameReordering:
        // We never reorder or delay frames, whatever is allowed.
        if (!flag) return kParameterError;
        break;
      // Checked and recorded only; the encoder is set up without delay whatever the count.
      case Property::maxFrameDelayCount:
        if (!number || *number < -1) return kParameterError;
        break;
      case Property::profileLevel: {
        const auto* level = std::get_if<ProfileLevel>(&value);
        // Only the profile that openLocked() configures for the codec is accepted.
        const ProfileLevel ours =
            c.request.codec == Codec::hevc ? ProfileLevel::hevcMainAutoLevel : ProfileLevel::h264BaselineAutoLevel;
        if (!level || *level != ours) return kParameterError;
        break;
      }
      case Property::referenceBufferCount:
        if (!number || *number < 1 || *number > 16) return kParameterError;
        c.settings.referenceCount = *number;
        break;
      case Property::averageBitRate:
        // Here 0 is allowed and means the encoder's own rate; once the encoder runs, a rate must
        // be positive.
        if (!number || *number < 0) return kParameterError;
        c.settings.bitRate = *number;
        break;
      case Property::expectedFrameRate:
        if (!number || *number < 0) return kParameterError;
        c.settings.frameRate = *number;
        break;
      case Property::maxKeyFrameInterval:
        if (!number || *number < 0) return kParameterError;
        c.settings.keyFrameInterval = *number;
        break;
      case Property::maxKeyFrameIntervalDuration:
        if (!number || *number < 0) return kParameterError;
        c.settings.keyFrameIntervalSeconds = *number;
        break;
      case Property::usingHardwareAcceleratedVideoEncoder:
        return kPropertyReadOnly;
    }
    c.values[key] = value;
    return kNoError;
  }

  CopiedProperty copyProperty(Property key) override {
    if (key == Property::usingHardwareAcceleratedVideoEncoder) return {kNoError, PropertyValue(false)};
    std::lock_guard lock(core_->mutex);
    // libavcodec cannot read back the rate the running encoder applies:
    // echoing what we were given would claim a check that never happened.
    if (core_->context && key == Property::averageBitRate) return {kPropertyNotSupported, std::nullopt};
    auto value = core_->values.find(key);
    // A property that was never set yields an empty result rather than a guessed default.
    if (value == core_->values.end()) return {};
    return {kNoError, value->second};
  }

  // Optional: it moves the cost of opening the encoder, and any error from it, ahead of the first
  // frame.
  Status prepareToEncodeFrames() override {
    std::lock_guard lock(core_->mutex);
    if (core_->gate.closed()) return kInvalidSession;
    return core_->openLocked();
  }

  EncodeResult encodeFrame(std::shared_ptr<const video::Picture> picture, std::int64_t pts, std::int64_t duration,
                           bool forceKeyFrame, std::uint64_t sourceFrameReference) override {
    Core& c = *core_;
    if (c.gate.closed()) return {kInvalidSession, 0};
    if (!pictureFits(picture.get(), c.request.width, c.request.height)) return {kParameterError, 0};
    std::optional<std::int64_t> bitRate;
    {
      std::lock_guard lock(c.mutex);
      if (Status status = c.openLocked(); status != kNoError) return {status, 0};
      // Acceptance comes before the pending rate is taken, so a frame refused here leaves the new
      // rate waiting for the next one.
      if (Status status = c.gate.accept(sourceFrameReference, pts); status != kNoError) return {status, 0};
      // A new rate holds from the next frame submitted, not from whichever
      // frame the encoder thread happens to reach.
      bitRate = std::exchange(c.pendingBitRate, std::nullopt);
    }
    // Core owns the queue, so a task holding a strong reference would keep alive the object it
    // waits in. With a weak one, tasks left after the session is gone do nothing.
    std::weak_ptr<Core> weak = core_;
    c.queue.async([weak, picture = std::move(picture), pts, duration, forceKeyFrame, bitRate]() mutable {
      if (auto core = weak.lock()) core->encode(std::move(picture), pts, duration, forceKeyFrame, bitRate);
    });
    return {kNoError, kAsynchronous};
  }

  // The encoder needs no flush, as it runs without lookahead or B-frames; waiting for the queued
  // work is enough.
  Status completeFrames(std::optional<std::int64_t> untilPts) override { return core_->gate.waitForOutputs(untilPts); }

  // Closing the gate is enough to stop the work, as encode() checks it first; the codec context is
  // freed later, with Core.
  void invalidate() override { core_->gate.close(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

const char* presetName(X264Preset preset) {
  switch (preset) {
    case X264Preset::ultrafast:
      return "ultrafast";
    case X264Preset::superfast:
      return "superfast";
    case X264Preset::veryfast:
      return "veryfast";
  }
  return "ultrafast";
}

double estimatedMilliseconds(X264Preset preset, std::int64_t width, std::int64_t height, const PresetBasis& basis) {
  const double size = static_cast<double>(std::max<std::int64_t>(1, width * height));
  // A measurement without pixels or time is ignored in favour of the table; it would also make the
  // division below meaningless.
  if (basis.measured && basis.measured->pixels > 0 && basis.measured->milliseconds > 0) {
    const MeasuredEncodeTime& m = *basis.measured;
    // The table supplies only the ratio between presets: 8 ms measured with ultrafast becomes 8 ×
    // 26.0 / 13.5 = 15.4 ms for veryfast at the same size. Cores are not counted again, since the
    // measurement already reflects them.
    return m.milliseconds * cost(preset) / cost(m.preset) * size / static_cast<double>(m.pixels);
  }
  return cost(preset) * size / kFullHDPixels * 2.0 / sliceThreads(height, basis.cores);
}

// Tries the slowest preset first. At 1080p30 on 2 cores the budget is 20 ms: veryfast at 26.0 is
// too slow, superfast at 16.8 fits. At 60 fps the budget is 10 ms and ultrafast is left, though
// its own 13.5 ms exceeds it.
X264Preset chooseX264Preset(std::int64_t width, std::int64_t height, double frameRate, const PresetBasis& basis) {
  const double budget = kBudgetShare * 1000.0 / std::max(1.0, frameRate);
  for (X264Preset preset : {X264Preset::veryfast, X264Preset::superfast}) {
    if (estimatedMilliseconds(preset, width, height, basis) <= budget) return preset;
  }
  return X264Preset::ultrafast;
}

int availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  // Used when the affinity cannot be read; hardware_concurrency() may return 0 when it does not
  // know.
  return std::max(1u, std::thread::hardware_concurrency());
}

FfmpegEncoderFactory::FfmpegEncoderFactory(FfmpegEncoderOptions options) : options_(std::move(options)) {}

CreatedSession FfmpegEncoderFactory::create(const SessionRequest& request) {
  // Even sides are needed because 4:2:0 chroma has half the width and half the height.
  const auto fits = [](std::int32_t side) { return side >= 16 && side <= 16384 && side % 2 == 0; };
  if (!fits(request.width) || !fits(request.height)) return {kParameterError, nullptr};
  if (!avcodec_find_encoder_by_name(request.codec == Codec::hevc ? "libx265" : "libx264"))
    return {kEncoderNotFound, nullptr};
  // The encoder is not opened yet, so that the caller can set properties first.
  return {kNoError, std::make_unique<FfmpegCompressionSession>(std::make_shared<Core>(request, options_))};
}

}  // namespace pelorin::encoder::ffmpeg
