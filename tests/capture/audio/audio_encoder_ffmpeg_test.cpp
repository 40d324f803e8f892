// Real encoders: a 440 Hz tone in three PCM layouts goes through AAC and
// Opus; the test muxes the packets itself (ADTS, Ogg) and lets ffprobe and
// ffmpeg judge them, and it compares our times and bytes with an encoder of
// its own set up straight on libavcodec.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "capture/audio_encoder.h"
#include "platform/encoder/audio/ffmpeg/ffmpeg_audio_converter.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

using audio::AudioFormat;
using audio::PcmBuffer;
using audio::SampleType;

// A sine tone is cut into 10 ms buffers by toneBuffer and pushed through AudioEncoder by
// encodeTone, which gathers the packets and the encoder's figures in an Encoded. mux writes such a
// run to a file, probedPacketSamples and decode read it back with outside tools, and analyse
// measures how much of the decoded sound is still the tone. The time anchor ties these together:
// encodeTone stamps the first frame with it, mux subtracts it again, and the expected packet times
// count from it.
constexpr double kTone = 440.0;
constexpr double kAmplitude = 0.5;
// In microseconds, so 10 seconds. Packet times start before the first input because of priming:
// the first AAC packet lies 21,333 µs earlier, at 9,978,667, and stays positive.
constexpr std::int64_t kAnchor = 10'000'000;

struct Packet {
  std::vector<std::uint8_t> bytes;
  std::int64_t pts;
};

// priming and samplesPerPacket count samples at 48 kHz, the encoded rate, whatever the rate of the
// input.
struct Encoded {
  std::vector<Packet> packets;
  std::int64_t priming = 0;
  std::int64_t samplesPerPacket = 0;
};

// The phase comes from the absolute frame number, so consecutive buffers join without a jump:
// frame 480 at 48 kHz is 4.4 cycles in, wherever the buffers are cut.
double toneAt(std::int64_t frame, double rate) { return kAmplitude * std::sin(2 * M_PI * kTone * static_cast<double>(frame) / rate); }

void store(std::uint8_t* at, SampleType type, double value) {
  if (type == SampleType::float32) {
    const float v = static_cast<float>(value);
    std::memcpy(at, &v, sizeof v);
  } else if (type == SampleType::int16) {
    const auto v = static_cast<std::int16_t>(std::lround(value * 32767));
    std::memcpy(at, &v, sizeof v);
  } else {
    const auto v = static_cast<std::int32_t>(std::llround(value * 2147483647.0));
    std::memcpy(at, &v, sizeof v);
  }
}

// `frames` frames of the tone from `first` on, the same on every channel.
PcmBuffer toneBuffer(const AudioFormat& format, std::int64_t first, std::uint32_t frames) {
  PcmBuffer buffer = PcmBuffer::make(format, frames).value();
  buffer.frameLength = frames;
  const std::uint32_t sample = AudioFormat::bytesPerSample(format.sampleType);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double value = toneAt(first + i, format.sampleRate);
    for (int c = 0; c < format.channelCount; ++c) {
      // Interleaved sound has one block for all channels, other layouts a block per channel.
      auto& block = buffer.channels[format.interleaved ? 0 : static_cast<std::size_t>(c)];
      // bytesPerFrame spans all channels when interleaved but a single sample otherwise. Frame 3,
      // channel 1 of interleaved int32 stereo is at 3 * 8 + 4 = 28; in a float block per channel,
      // frame 3 is at 12.
      const std::size_t at = i * format.bytesPerFrame + (format.interleaved ? static_cast<std::size_t>(c) * sample : 0);
      store(block.data() + at, format.sampleType, value);
    }
  }
  return buffer;
}

// One second (and a little) of the tone in 10 ms buffers, stamped from kAnchor.
Encoded encodeTone(AudioCodec codec, const AudioFormat& format, bool muted) {
  av_log_set_level(AV_LOG_ERROR);
  AudioEncoder encoder(encoder::ffmpegAudioConverters());
  encoder.setCodec(codec);
  encoder.setMuted(muted);
  Encoded run;
  encoder.onPacket = [&](const std::vector<std::uint8_t>& bytes, std::int64_t pts) {
    run.packets.push_back({bytes, pts});
  };
  // 480 frames at 48 kHz and 441 at 44.1 kHz; either way the loop below sends 120 buffers. Nothing
  // is flushed at the end, so samples short of a full packet stay in the encoder.
  const auto slice = static_cast<std::uint32_t>(format.sampleRate / 100);
  for (std::int64_t frame = 0; frame < static_cast<std::int64_t>(format.sampleRate * 1.2); frame += slice) {
    // The time is worked out from the frame count and not summed buffer by buffer, so rounding
    // errors cannot pile up.
    encoder.encode(toneBuffer(format, frame, slice),
                   kAnchor + static_cast<std::int64_t>(static_cast<double>(frame) * 1e6 / format.sampleRate));
  }
  run.priming = encoder.primingSamples();
  run.samplesPerPacket = encoder.samplesPerPacket();
  return run;
}

// Writes the packets as ADTS (AAC) or Ogg (Opus); header data built here.
bool mux(const std::string& path, AudioCodec codec, const Encoded& run) {
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, codec == AudioCodec::aac ? "adts" : "ogg", path.c_str()) < 0) {
    return false;
  }
  // The deleter runs on each return below, early ones too, and closes the file before the context
  // that points to it is freed.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> output(raw, [](AVFormatContext* c) {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  });
  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  if (!stream) return false;
  AVCodecParameters* parameters = stream->codecpar;
  parameters->codec_type = AVMEDIA_TYPE_AUDIO;
  parameters->codec_id = codec == AudioCodec::aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_OPUS;
  // The same rate and channel count serve all input layouts, since the encoder's packets are 48
  // kHz stereo even when the input is 44.1 kHz mono.
  parameters->sample_rate = 48000;
  av_channel_layout_default(&parameters->ch_layout, 2);
  parameters->frame_size = static_cast<int>(run.samplesPerPacket);
  parameters->initial_padding = static_cast<int>(run.priming);
  std::vector<std::uint8_t> header;
  if (codec == AudioCodec::aac) {
    header = {0x11, 0x90};  // AudioSpecificConfig: AAC LC, 48 kHz, 2 channels
  } else {
    // The Opus header stores the samples to skip as 16 bits, low byte first: 312 is 0x0138 and is
    // written as 0x38, 0x01. A decoder drops that many samples from the start.
    const auto skip = static_cast<std::uint16_t>(run.priming);
    header = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, static_cast<std::uint8_t>(skip & 0xff),
              static_cast<std::uint8_t>(skip >> 8), 0x80, 0xbb, 0, 0, 0, 0, 0};
  }
  // The stream's parameters own this block and free it with the context, so it must come from
  // FFmpeg's allocator. The zeroed padding lets FFmpeg's bit readers run past the end.
  parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(parameters->extradata, header.data(), header.size());
  parameters->extradata_size = static_cast<int>(header.size());
  // Only a wish: writing the header may replace it with a time base the container prefers, so the
  // packet times below are rescaled to whatever the stream holds by then.
  stream->time_base = AVRational{1, 48000};
  if (avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return false;
  if (avformat_write_header(output.get(), nullptr) < 0) return false;
  for (const Packet& p : run.packets) {
    AVPacket* packet = av_packet_alloc();
    av_new_packet(packet, static_cast<int>(p.bytes.size()));
    std::memcpy(packet->data, p.bytes.data(), p.bytes.size());
    // Rounding to the nearest tick undoes the loss from whole microseconds: -21,333 µs is -1023.98
    // samples and comes out as -1024.
    packet->pts = packet->dts = av_rescale_q(p.pts - kAnchor, AVRational{1, 1'000'000}, stream->time_base);
    packet->duration = av_rescale_q(run.samplesPerPacket, AVRational{1, 48000}, stream->time_base);
    packet->stream_index = 0;
    // av_write_frame leaves the packet with the caller, so it is freed before the result is looked
    // at and a failed write does not leak it.
    const int written = av_write_frame(output.get(), packet);
    av_packet_free(&packet);
    if (written < 0) return false;
  }
  // The trailer also flushes what the muxer still holds, such as the last Ogg page; without it the
  // final packets could be missing from the probe.
  return av_write_trailer(output.get()) == 0;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// ffprobe's packet times, in 48 kHz samples.
std::vector<std::int64_t> probedPacketSamples(const std::string& path) {
  // The two containers are read back with different time bases, so the stream's own is asked for
  // before its packet times can be converted.
  const auto stream = testing::runProcess(
      {"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=time_base", "-of", "csv=p=0", path});
  int num = 0, den = 0;
  // An unreadable time base gives an empty list, which the caller's count check reports.
  if (std::sscanf(stream.output.c_str(), "%d/%d", &num, &den) != 2 || den == 0) return {};
  const auto probed = testing::runProcess(
      {"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pts", "-of", "csv=p=0", path});
  std::vector<std::int64_t> samples;
  for (const std::string& line : lines(probed.output)) {
    samples.push_back(av_rescale_q(std::stoll(line), AVRational{num, den}, AVRational{1, 48000}));
  }
  return samples;
}

// Returns interleaved stereo floats at 48 kHz. -xerror makes ffmpeg stop at a decoding error
// instead of carrying on past it.
std::vector<float> decode(const std::string& path, const std::string& to, std::string& errors) {
  const auto result = testing::runProcess(
      {"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "f32le", "-ac", "2", "-ar", "48000", "-y", to});
  // Empty only if ffmpeg printed no error and also exited with 0, so callers need a single
  // comparison.
  errors = result.errors + (result.exitCode == 0 ? "" : " exit " + std::to_string(result.exitCode));
  std::ifstream in(to, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The share of a window's energy at 440 Hz (a whole number of cycles), and its RMS.
struct Tone {
  double share;
  double rms;
};
// Correlating with both cosine and sine makes the result independent of the tone's phase, which
// the encoder's delay shifts. The window must hold whole cycles, or the tone would no longer
// measure as a share of 1.
Tone analyse(const std::vector<float>& stereo, int channel, std::size_t from, std::size_t frames) {
  double re = 0, im = 0, energy = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double v = stereo[(from + i) * 2 + static_cast<std::size_t>(channel)];
    const double phase = 2 * M_PI * kTone * static_cast<double>(i) / 48000.0;
    re += v * std::cos(phase);
    im += v * std::sin(phase);
    energy += v * v;
  }
  // For a pure sine this equals the energy. With amplitude 0.5 over 4800 frames, re² + im² is
  // 1200² = 1,440,000, which gives 2 * 1,440,000 / 4800 = 600, and the energy is 4800 * 0.125 =
  // 600 as well.
  const double toneEnergy = 2 * (re * re + im * im) / static_cast<double>(frames);
  // Silence has no energy to divide by and gets a share of 0.
  return {energy > 0 ? toneEnergy / energy : 0, std::sqrt(energy / static_cast<double>(frames))};
}

struct Layout {
  std::string name;
  AudioFormat format;
};
// The order matters, as tests pick entries by index: the first must be 48 kHz stereo to be fed
// alike to the libavcodec encoder, and the second is the muted test's input.
const std::vector<Layout> kLayouts = {
    {"48 kHz float, a buffer per channel, stereo", AudioFormat::standard(48000, 2)},
    {"44.1 kHz int16 interleaved mono", AudioFormat::make(44100, 1, SampleType::int16, true)},
    {"48 kHz int32 interleaved stereo", AudioFormat::make(48000, 2, SampleType::int32, true)},
};

struct CodecCase {
  AudioCodec codec;
  std::int64_t priming;
  std::int64_t samplesPerPacket;
};
// A packet lasts 21.3 ms in AAC and 20 ms in Opus; the priming is about 21.3 ms and 6.5 ms.
const std::vector<CodecCase> kCodecs = {{AudioCodec::aac, 1024, 1024}, {AudioCodec::opus, 312, 960}};

TEST(AudioEncoderFfmpeg, ToneSurvivesEveryLayoutAndCodec) {
  testing::TempDir dir;
  for (const CodecCase& codec : kCodecs) {
    for (const Layout& layout : kLayouts) {
      SCOPED_TRACE(std::string(rawValue(codec.codec)) + ", " + layout.name);
      const Encoded run = encodeTone(codec.codec, layout.format, false);
      EXPECT_EQ(run.priming, codec.priming);
      // 1.2 seconds are 57,600 samples, about 56 AAC or 60 Opus packets, so 40 leaves room while
      // still covering the window decoded below.
      ASSERT_GT(run.packets.size(), 40u);
      const std::string file = (dir / (std::string(rawValue(codec.codec)) + ".mux")).string();
      ASSERT_TRUE(mux(file, codec.codec, run));

      // ffprobe counts the packets itself: steps of one packet, our times on its count.
      const std::vector<std::int64_t> probed = probedPacketSamples(file);
      ASSERT_EQ(probed.size(), run.packets.size());
      for (std::size_t n = 0; n < probed.size(); ++n) {
        // Only distances from the first packet are compared, because the container need not keep
        // the start time: ADTS stores no times at all.
        const std::int64_t samples = probed[n] - probed[0];
        EXPECT_EQ(samples, static_cast<std::int64_t>(n) * codec.samplesPerPacket) << "packet " << n;
        // The first packet starts ahead of the anchor by the priming. For Opus, packet 0 is at
        // -312 samples, or -6,500 µs, and packet 1 at 648 samples, or 13,500 µs.
        EXPECT_EQ(run.packets[n].pts, kAnchor + (samples - codec.priming) * 1'000'000 / 48'000) << "packet " << n;
      }

      std::string errors;
      const std::vector<float> decoded = decode(file, (dir / "decoded.raw").string(), errors);
      EXPECT_EQ(errors, "");
      // At least 0.8 seconds in two channels, 76,800 floats; the analysis reads up to frame
      // 28,800, which is float 57,600.
      ASSERT_GT(decoded.size(), 2u * 48000 * 8 / 10);
      for (int channel = 0; channel < 2; ++channel) {
        const Tone tone = analyse(decoded, channel, 24000, 4800);  // 44 whole cycles mid-way
        EXPECT_GT(tone.share, 0.99) << "channel " << channel;
        // A sine's RMS is its amplitude over √2, here about 0.354. The level may differ by 1 dB,
        // and both channels must carry it, mono input included.
        EXPECT_NEAR(20 * std::log10(tone.rms / (kAmplitude / std::sqrt(2.0))), 0.0, 1.0) << "channel " << channel;
      }
    }
  }
}

TEST(AudioEncoderFfmpeg, MutedToneDecodesToSilenceAtTheSameRate) {
  testing::TempDir dir;
  for (const CodecCase& codec : kCodecs) {
    SCOPED_TRACE(std::string(rawValue(codec.codec)));
    const AudioFormat format = kLayouts[1].format;
    const Encoded loud = encodeTone(codec.codec, format, false);
    const Encoded muted = encodeTone(codec.codec, format, true);
    // Muting replaces the sound but not the flow of packets, so the count and the times must match
    // those of the loud run.
    ASSERT_EQ(muted.packets.size(), loud.packets.size());
    for (std::size_t n = 0; n < muted.packets.size(); ++n) EXPECT_EQ(muted.packets[n].pts, loud.packets[n].pts);
    const std::string file = (dir / "muted.mux").string();
    ASSERT_TRUE(mux(file, codec.codec, muted));
    const auto detected =
        testing::runProcess({"ffmpeg", "-v", "info", "-nostats", "-i", file, "-af", "volumedetect", "-f", "null", "-"});
    ASSERT_EQ(detected.exitCode, 0) << detected.errors;
    const auto at = detected.errors.find("max_volume: ");
    ASSERT_NE(at, std::string::npos) << detected.errors;
    // 12 is the length of "max_volume: ", and stod stops at the unit after the number. One step of
    // 16-bit sound is about -90.3 dB, so anything louder than that fails.
    EXPECT_LE(std::stod(detected.errors.substr(at + 12)), -90.0);
  }
}

// An encoder of the test's own, straight on libavcodec with the same
// settings, fed the same tone: our packets must be its packets, and our
// times its packet times rescaled to microseconds from the anchor.
TEST(AudioEncoderFfmpeg, PacketsAndTimesAreLibavcodecsOwn) {
  const AudioFormat format = kLayouts[0].format;
  for (const CodecCase& codec : kCodecs) {
    SCOPED_TRACE(std::string(rawValue(codec.codec)));
    const Encoded ours = encodeTone(codec.codec, format, false);

    // Looked up by name because FFmpeg can have more than one encoder for a codec, and another
    // would give other bytes.
    const AVCodec* encoder = avcodec_find_encoder_by_name(codec.codec == AudioCodec::aac ? "aac" : "libopus");
    ASSERT_TRUE(encoder);
    AVCodecContext* context = avcodec_alloc_context3(encoder);
    context->sample_rate = 48000;
    // AAC takes a plane per channel and libopus interleaved samples; the fill loop below branches
    // on this.
    context->sample_fmt = codec.codec == AudioCodec::aac ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    av_channel_layout_default(&context->ch_layout, 2);
    context->bit_rate = 128'000;
    context->time_base = AVRational{1, 48000};
    AVDictionary* options = nullptr;
    if (codec.codec == AudioCodec::aac) av_dict_set(&options, "aac_coder", "fast", 0);  // live sound's search
    // Opening the encoder sets frame_size and initial_padding, so both are read only after this.
    ASSERT_EQ(avcodec_open2(context, encoder, &options), 0);
    av_dict_free(&options);
    std::vector<Packet> theirs;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Only whole frames are sent and the encoder is not flushed, as in encodeTone. AAC gets 56
    // frames of 1024, and the 256 samples left over produce no packet on either side.
    for (std::int64_t first = 0; first + context->frame_size <= 48000 * 12 / 10; first += context->frame_size) {
      // The encoder may still hold the last frame's buffer, so each round takes a new one. Unref
      // also clears the fields, and the buffer call needs format, sample count and layout set
      // again first.
      av_frame_unref(frame);
      frame->format = context->sample_fmt;
      frame->nb_samples = context->frame_size;
      av_channel_layout_default(&frame->ch_layout, 2);
      ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
      for (int i = 0; i < context->frame_size; ++i) {
        const auto v = static_cast<float>(toneAt(first + i, 48000));
        if (context->sample_fmt == AV_SAMPLE_FMT_FLTP) {
          reinterpret_cast<float*>(frame->data[0])[i] = v;
          reinterpret_cast<float*>(frame->data[1])[i] = v;
        } else {
          reinterpret_cast<float*>(frame->data[0])[2 * i] = v;
          reinterpret_cast<float*>(frame->data[0])[2 * i + 1] = v;
        }
      }
      frame->pts = first;
      ASSERT_EQ(avcodec_send_frame(context, frame), 0);
      // One frame may yield no packet or several, so the encoder is drained until it asks for more
      // input.
      while (avcodec_receive_packet(context, packet) == 0) {
        // Rounding toward zero matches the integer division behind our times: 2048 samples are
        // 42,666.67 µs and must give 42,666, not 42,667.
        theirs.push_back({{packet->data, packet->data + packet->size},
                          kAnchor + av_rescale_q_rnd(packet->pts, context->time_base, AVRational{1, 1'000'000},
                                                     AV_ROUND_ZERO)});
        av_packet_unref(packet);
      }
    }
    // Read here because the context is freed just below.
    EXPECT_EQ(ours.priming, context->initial_padding);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);

    ASSERT_EQ(ours.packets.size(), theirs.size());
    for (std::size_t n = 0; n < theirs.size(); ++n) {
      EXPECT_EQ(ours.packets[n].pts, theirs[n].pts) << "packet " << n;
      EXPECT_EQ(ours.packets[n].bytes, theirs[n].bytes) << "packet " << n;
    }
  }
}

// Layouts FFmpeg knows are downmixed its way; other counts keep their first two channels.
TEST(AudioEncoderFfmpeg, AnyChannelCountUpTo32Converts) {
  av_log_set_level(AV_LOG_ERROR);
  for (int channels : {3, 6, 8, 13, 32}) {
    for (const CodecCase& codec : kCodecs) {
      const Encoded run = encodeTone(codec.codec, AudioFormat::make(48000, channels, SampleType::float32, true), false);
      EXPECT_GT(run.packets.size(), 40u) << channels << " channels, " << rawValue(codec.codec);
    }
  }
}

// Float sound from other programs can hold anything. Samples far out of
// range used to stall the AAC encoder for minutes per frame; now they clip,
// those that are not a number fall silent, and the tone after them survives.
TEST(AudioEncoderFfmpeg, WildFloatSamplesClipAndTheToneAfterThemSurvives) {
  av_log_set_level(AV_LOG_ERROR);
  testing::TempDir dir;
  const AudioFormat format = AudioFormat::standard(48000, 2);
  const float wild[] = {1.7e11f, -3e38f, INFINITY, -INFINITY, NAN, 2.5f};
  for (const CodecCase& codec : kCodecs) {
    SCOPED_TRACE(std::string(rawValue(codec.codec)));
    AudioEncoder encoder(encoder::ffmpegAudioConverters());
    encoder.setCodec(codec.codec);
    Encoded run;
    encoder.onPacket = [&](const std::vector<std::uint8_t>& bytes, std::int64_t pts) {
      run.packets.push_back({bytes, pts});
    };
    // The first half second: every third sample is wild.
    for (std::int64_t frame = 0; frame < 57600; frame += 480) {
      PcmBuffer buffer = toneBuffer(format, frame, 480);
      for (std::int64_t i = 0; i < 480 && frame + i < 24000; i += 3) {
        for (auto& channel : buffer.channels) {
          // This format has a block per channel, so sample i sits at i floats in each of them, and
          // both channels get the same value.
          std::memcpy(channel.data() + i * sizeof(float), &wild[(frame + i) % 6], sizeof(float));
        }
      }
      encoder.encode(std::move(buffer), kAnchor + frame * 1'000'000 / 48'000);
    }
    run.priming = encoder.primingSamples();
    run.samplesPerPacket = encoder.samplesPerPacket();
    ASSERT_GT(run.packets.size(), 40u);
    const std::string file = (dir / "wild.mux").string();
    ASSERT_TRUE(mux(file, codec.codec, run));
    std::string errors;
    const std::vector<float> decoded = decode(file, (dir / "wild.raw").string(), errors);
    EXPECT_EQ(errors, "");
    ASSERT_GT(decoded.size(), 2u * 48000);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      // Decoded peaks may pass 1.0 a little, since lossy coding overshoots clipped sound, hence
      // the limit of 2. The assert stops at the first bad sample instead of reporting thousands.
      ASSERT_TRUE(std::isfinite(decoded[i]) && std::abs(decoded[i]) < 2.0f) << "sample " << i << ": " << decoded[i];
    }
    for (int channel = 0; channel < 2; ++channel) {
      // The window starts at 0.75 seconds, a quarter of a second after the last wild sample, so
      // what the codec carries over from them has faded.
      EXPECT_GT(analyse(decoded, channel, 36000, 4800).share, 0.99) << "channel " << channel;
    }
  }
}

TEST(AudioEncoderFfmpeg, OpusIsAvailable) { EXPECT_TRUE(AudioEncoder::opusAvailable(*encoder::ffmpegAudioConverters())); }

}  // namespace
}  // namespace pelorin
