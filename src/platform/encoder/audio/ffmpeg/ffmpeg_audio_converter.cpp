/*
 * Pulls PCM through a resampler into a FIFO and cuts it into frames of exactly the encoder's size.
 * The convert call drives this backwards: it takes finished packets first, then sends a frame if
 * the FIFO holds enough, and only then asks the input for more. The resampler, the FIFO and the
 * encoder keep their contents between calls, so a call that ran dry is resumed by the next one.
 * The factory opens all three before it builds a converter, so an unsupported format fails at
 * creation.
 */
#include "platform/encoder/audio/ffmpeg/ffmpeg_audio_converter.h"

#include <algorithm>
#include <cmath>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace pelorin::encoder {
namespace {

constexpr int kOutputRate = 48000;
constexpr int kOutputChannels = 2;

// FFmpeg's free functions for contexts, frames and packets take the address of a pointer in order
// to null it. These deleters pass the address of their own parameter, as unique_ptr has already
// given the pointer up.
struct CodecFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct SwrFree {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
struct FifoFree {
  void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;

AVSampleFormat sampleFormatOf(const audio::AudioFormat& format) {
  switch (format.sampleType) {
    case audio::SampleType::float32:
      return format.interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
    case audio::SampleType::int16:
      return format.interleaved ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S16P;
    case audio::SampleType::int32:
      return format.interleaved ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S32P;
    case audio::SampleType::other:
      break;
  }
  return AV_SAMPLE_FMT_NONE;
}

// The encoder's float layout: planar where it takes it (aac), else interleaved (libopus).
AVSampleFormat floatFormatFor(const AVCodec* codec) {
  // Stays AV_SAMPLE_FMT_NONE when the encoder lists neither float layout, which make turns into a
  // refusal. Float is required because keepInRange reads the samples as float.
  AVSampleFormat chosen = AV_SAMPLE_FMT_NONE;
  for (const AVSampleFormat* f = codec->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (*f == AV_SAMPLE_FMT_FLTP) return *f;
    if (*f == AV_SAMPLE_FMT_FLT) chosen = *f;
  }
  return chosen;
}

// Used both at creation and when the bit rate changes, so a reopened encoder differs from the
// first in its bit rate only. Null when allocation or opening fails.
CodecPtr openEncoder(const AVCodec* codec, AVSampleFormat format, std::int64_t bitRate) {
  CodecPtr context(avcodec_alloc_context3(codec));
  if (!context) return nullptr;
  context->sample_rate = kOutputRate;
  context->sample_fmt = format;
  av_channel_layout_default(&context->ch_layout, kOutputChannels);
  context->bit_rate = bitRate;
  // One tick is one sample at the output rate, which lets sendFrame use its running sample count
  // as the timestamp.
  context->time_base = AVRational{1, kOutputRate};
  AVDictionary* options = nullptr;
  if (codec->id == AV_CODEC_ID_AAC) {
    context->profile = FF_PROFILE_AAC_LOW;
    // The two-loop search costs more than live sound can afford on one core.
    av_dict_set(&options, "aac_coder", "fast", 0);
  }
  const int opened = avcodec_open2(context.get(), codec, &options);
  // Opening leaves the options it did not use in the dictionary, so it is freed before the result
  // is looked at, on success and failure alike.
  av_dict_free(&options);
  if (opened < 0) return nullptr;
  return context;
}

// Any channel count down to stereo. Mono goes to both sides at full level;
// layouts FFmpeg knows are downmixed its way; others keep their first two.
SwrPtr makeResampler(const audio::AudioFormat& input, AVSampleFormat inputFormat, AVSampleFormat outputFormat) {
  AVChannelLayout in{};
  AVChannelLayout out{};
  av_channel_layout_default(&in, input.channelCount);
  av_channel_layout_default(&out, kOutputChannels);
  // The resampler takes whole rates only: 44099.6 Hz becomes 44100.
  const int inputRate = static_cast<int>(std::lround(input.sampleRate));
  const int channels = input.channelCount;
  // Without a known layout FFmpeg cannot downmix: go straight to our matrix.
  const int first = in.order == AV_CHANNEL_ORDER_UNSPEC ? 1 : 0;
  // The first pass tries FFmpeg's own downmix, the second our matrix. A fresh context is made for
  // each pass, and one that failed is freed as its SwrPtr goes out of scope.
  for (int attempt = first; attempt < 2; ++attempt) {
    SwrContext* raw = nullptr;
    if (swr_alloc_set_opts2(&raw, &out, outputFormat, kOutputRate, &in, inputFormat, inputRate, 0, nullptr) < 0) {
      break;
    }
    SwrPtr swr(raw);
    bool matrixOk = true;
    if (channels == 1 || attempt == 1) {
      // One row for each output channel, one column for each input channel. With 4 inputs there
      // are 8 entries, and the ones set are 0 (left from input 0) and 4 + 1 = 5 (right from input
      // 1). With mono they are 0 and 1, both reading the single input.
      std::vector<double> matrix(static_cast<std::size_t>(kOutputChannels * channels), 0.0);
      matrix[0] = 1.0;                                                  // left ← first
      matrix[static_cast<std::size_t>(channels + (channels > 1 ? 1 : 0))] = 1.0;  // right ← second (mono: first)
      // The matrix must be set before swr_init, which builds the mix from it.
      matrixOk = swr_set_matrix(swr.get(), matrix.data(), channels) >= 0;
    }
    if (matrixOk && swr_init(swr.get()) >= 0) {
      av_channel_layout_uninit(&in);
      return swr;
    }
  }
  av_channel_layout_uninit(&in);
  return nullptr;
}

// Float PCM runs from -1 to 1. Captured sound may hold anything (another
// program's float samples pass the sound server untouched), and the AAC
// encoder's search spends minutes on a frame far out of range: such samples
// are clipped, and those that are not a number are silenced.
void keepInRange(AVFrame& frame) {
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format)) != 0;
  const int planes = planar ? frame.ch_layout.nb_channels : 1;
  // Planar sound has one plane per channel, interleaved sound a single plane with the channels
  // mixed. A stereo frame of 1024 samples is 2 planes of 1024 values when planar, or 1 plane of
  // 2048 when interleaved.
  const int count = frame.nb_samples * (planar ? 1 : frame.ch_layout.nb_channels);
  for (int plane = 0; plane < planes; ++plane) {
    float* samples = reinterpret_cast<float*>(frame.extended_data[plane]);
    // NaN is tested first because clamp's comparisons are all false for it and would let it
    // through. Infinities need no test of their own: they clamp to -1 or 1.
    for (int i = 0; i < count; ++i) samples[i] = std::isnan(samples[i]) ? 0.0f : std::clamp(samples[i], -1.0f, 1.0f);
  }
}

// Serves one continuous stream: the resampler, the FIFO and the sample count all depend on what
// was converted before. It owns all it is given except the codec, which is FFmpeg's static
// description.
class FfmpegAudioConverter : public AudioConverter {
 public:
  FfmpegAudioConverter(const AVCodec* codec, CodecPtr context, SwrPtr resampler, AVAudioFifo* fifo)
      : codec_(codec), context_(std::move(context)), resampler_(std::move(resampler)), fifo_(fifo) {}

  bool setBitRate(std::int64_t bitsPerSecond) override {
    if (bitsPerSecond == context_->bit_rate) return true;
    // FFmpeg takes the rate when the encoder opens: reopen while nothing went in yet.
    if (framesSent_ > 0) return false;
    // The new encoder is opened before the old one is released, so a refused rate leaves the
    // converter working at its former rate.
    CodecPtr reopened = openEncoder(codec_, context_->sample_fmt, bitsPerSecond);
    if (!reopened) return false;
    context_ = std::move(reopened);
    return true;
  }

  std::int64_t primingFrames() const override { return context_->initial_padding; }

  // An AAC frame carries at most 6144 bits per channel; an Opus packet at most 1275 bytes.
  std::size_t maximumOutputPacketSize() const override {
    // For AAC this is 6144 / 8 * 2 = 1536 bytes.
    return codec_->id == AV_CODEC_ID_AAC ? 6144 / 8 * kOutputChannels : 1275;
  }

  AudioConverterOutcome convert(CompressedAudioBuffer& output, const Input& input) override {
    if (!packet_) return AudioConverterOutcome::error;
    while (!output.full()) {
      // Packets are drained before a frame is sent. An encoder with output pending may answer a
      // new frame with EAGAIN, and sendFrame counts that as an error.
      const int received = avcodec_receive_packet(context_.get(), packet_.get());
      if (received == 0) {
        // The buffer copies the bytes, so the packet can be released at once and reused for the
        // next round.
        const bool kept = output.append(packet_->data, static_cast<std::size_t>(packet_->size));
        av_packet_unref(packet_.get());
        if (!kept) return AudioConverterOutcome::error;
        continue;
      }
      if (received == AVERROR_EOF) return AudioConverterOutcome::endOfStream;
      if (received != AVERROR(EAGAIN)) return AudioConverterOutcome::error;
      // The encoder wants a frame: from the resampled sound, or from new input.
      if (av_audio_fifo_size(fifo_.get()) >= context_->frame_size) {
        if (!sendFrame()) return AudioConverterOutcome::error;
        continue;
      }
      // Reached only when the FIFO holds less than one frame, so no input is taken before it is
      // needed. With 48 kHz buffers of 480 samples and a 1024-sample frame, three buffers are
      // pulled (1440), one frame goes out and 416 samples wait for the next.
      std::optional<audio::PcmBuffer> buffer = input();
      // Packets appended earlier in this call stay in the output, so it may be partly filled here.
      if (!buffer) return AudioConverterOutcome::inputRanDry;
      if (!resample(*buffer)) return AudioConverterOutcome::error;
    }
    return AudioConverterOutcome::haveData;
  }

 private:
  // In slices, so that a long buffer needs no large scratch frame.
  bool resample(const audio::PcmBuffer& buffer) {
    constexpr int kSlice = 4096;
    const std::uint32_t frames = buffer.readableFrames();
    const std::size_t frameBytes = buffer.format.bytesPerFrame;
    std::vector<const std::uint8_t*> planes(buffer.channels.size());
    for (std::uint32_t done = 0; done < frames;) {
      // A buffer of 10000 frames goes through as 4096, 4096 and 1808. An empty buffer skips the
      // loop and counts as success, after which convert asks for another.
      const int slice = static_cast<int>(std::min<std::uint32_t>(kSlice, frames - done));
      // Interleaved sound has one plane and planar sound one per channel; the same byte step
      // advances each of them.
      for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = buffer.channels[i].data() + done * frameBytes;
      if (!resampleSlice(planes.data(), slice)) return false;
      done += static_cast<std::uint32_t>(slice);
    }
    return true;
  }

  bool resampleSlice(const std::uint8_t** planes, int frames) {
    // An upper bound that includes what the resampler still holds from earlier slices. The scratch
    // frame is reallocated only when this outgrows it.
    const int room = swr_get_out_samples(resampler_.get(), frames);
    if (room < 0) return false;
    if (!scratch_ || scratch_->nb_samples < room) {
      scratch_.reset(av_frame_alloc());
      if (!scratch_) return false;
      scratch_->format = context_->sample_fmt;
      scratch_->nb_samples = room;
      if (av_channel_layout_copy(&scratch_->ch_layout, &context_->ch_layout) < 0) return false;
      if (av_frame_get_buffer(scratch_.get(), 0) < 0) return false;
    }
    const int made = swr_convert(resampler_.get(), scratch_->data, room, planes, frames);
    if (made < 0) return false;
    // Only the samples really made are written, often fewer than the room. The FIFO grows by
    // itself when they do not fit.
    return av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(scratch_->data), made) == made;
  }

  // Expects at least one full frame in the FIFO, which convert checks first. The frame is
  // allocated anew each time because the encoder may keep a reference to it after the call.
  bool sendFrame() {
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!frame) return false;
    frame->format = context_->sample_fmt;
    frame->nb_samples = context_->frame_size;
    frame->sample_rate = kOutputRate;
    if (av_channel_layout_copy(&frame->ch_layout, &context_->ch_layout) < 0) return false;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
    if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), frame->nb_samples) !=
        frame->nb_samples) {
      return false;
    }
    keepInRange(*frame);
    // Timestamps count samples: 0, 1024, 2048 for AAC. The count rises before the send, so from
    // here on setBitRate refuses any change of rate.
    frame->pts = framesSent_;
    framesSent_ += frame->nb_samples;
    return avcodec_send_frame(context_.get(), frame.get()) == 0;
  }

  const AVCodec* codec_;
  CodecPtr context_;
  SwrPtr resampler_;
  std::unique_ptr<AVAudioFifo, FifoFree> fifo_;
  std::unique_ptr<AVFrame, FrameFree> scratch_;
  std::unique_ptr<AVPacket, PacketFree> packet_{av_packet_alloc()};
  std::int64_t framesSent_ = 0;
};

}  // namespace

std::unique_ptr<AudioConverter> FfmpegAudioConverterFactory::make(const audio::AudioFormat& input,
                                                                  const CompressedAudioFormat& output) const {
  if (!isConvertible(input)) return nullptr;
  if (output.sampleRate != kOutputRate || output.channelsPerFrame != kOutputChannels) return nullptr;
  const AVCodec* codec = nullptr;
  if (output.formatID == CompressedAudioFormat::Codec::aac) codec = avcodec_find_encoder_by_name("aac");
  if (output.formatID == CompressedAudioFormat::Codec::opus) codec = avcodec_find_encoder_by_name("libopus");
  if (!codec) return nullptr;
  const AVSampleFormat encoderFormat = floatFormatFor(codec);
  const AVSampleFormat inputFormat = sampleFormatOf(input);
  if (encoderFormat == AV_SAMPLE_FMT_NONE || inputFormat == AV_SAMPLE_FMT_NONE) return nullptr;

  // A starting rate, in force until setBitRate replaces it.
  CodecPtr context = openEncoder(codec, encoderFormat, 128'000);
  // The encoder decides its own frame size once open. It must match the packet length the caller
  // asked for, or timing derived from framesPerPacket would drift from the sound.
  if (!context || context->frame_size != static_cast<int>(output.framesPerPacket)) return nullptr;
  SwrPtr resampler = makeResampler(input, inputFormat, encoderFormat);
  if (!resampler) return nullptr;
  // Two frames is only the initial capacity.
  AVAudioFifo* fifo = av_audio_fifo_alloc(encoderFormat, kOutputChannels, context->frame_size * 2);
  if (!fifo) return nullptr;
  auto converter = std::make_unique<FfmpegAudioConverter>(codec, std::move(context), std::move(resampler), fifo);
  return converter;
}

std::shared_ptr<const FfmpegAudioConverterFactory> ffmpegAudioConverters() {
  static const auto factory = std::make_shared<const FfmpegAudioConverterFactory>();
  return factory;
}

}  // namespace pelorin::encoder
