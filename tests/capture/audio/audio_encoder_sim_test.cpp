// The encoder's time stamps, anchor, rebuild, mute and codec rules against
// the scripted converter (priming 2112 frames, packet sizes on a script).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/audio_encoder.h"
#include "platform/encoder/audio/sim/sim_audio_converter.h"

namespace pelorin {
namespace {

using audio::AudioFormat;
using audio::PcmBuffer;
using audio::SampleType;
using encoder::SimAudioConverterFactory;
using encoder::SimAudioScript;

// Feeds PCM buffers to an AudioEncoder whose converters come from a simulator, then checks the
// packets, their times in microseconds and what the simulator recorded. A Harness collects packets
// through onPacket while encode runs, so results can be read as soon as encode returns. Expected
// times follow one formula: the anchor plus (packet index × samples per packet − 2112) × 1,000,000
// / 48,000, with the added part truncated toward zero. The encoder keeps its timeline, codec and
// converter between calls, so the order of encode and setCodec calls matters.
struct EncodedPacket {
  std::vector<std::uint8_t> bytes;
  std::int64_t pts;
};

// A buffer of `frames` frames, every byte 0x11.
PcmBuffer filled(const AudioFormat& format, std::uint32_t frames) {
  PcmBuffer buffer = PcmBuffer::make(format, frames).value();
  buffer.frameLength = frames;
  // The bytes must not be zero: the mute test tells sound from silence by counting the non-zero
  // bytes that reach the converter.
  for (auto& channel : buffer.channels) std::fill(channel.begin(), channel.end(), std::uint8_t{0x11});
  return buffer;
}

const AudioFormat kStereo48 = AudioFormat::standard(48000, 2);
// This input rate differs from the 48 kHz in which packet times are counted, so mixing up the two
// rates shows in the expected times.
const AudioFormat kMono44 = AudioFormat::make(44100, 1, SampleType::int16, true);

struct Harness {
  explicit Harness(SimAudioScript script = {})
      : converters(std::make_shared<SimAudioConverterFactory>(std::move(script))), encoder(converters) {
    // The callback holds this, so a Harness must stay where it was built; a copy's encoder would
    // still deliver to the first object.
    encoder.onPacket = [this](const std::vector<std::uint8_t>& bytes, std::int64_t pts) {
      packets.push_back({bytes, pts});
    };
  }
  std::vector<std::int64_t> times() const {
    std::vector<std::int64_t> out;
    for (const EncodedPacket& packet : packets) out.push_back(packet.pts);
    return out;
  }
  // Declared before encoder because members are initialised in this order and the encoder is built
  // from it. It is shared so that a test can read the record afterwards.
  std::shared_ptr<SimAudioConverterFactory> converters;
  AudioEncoder encoder;
  std::vector<EncodedPacket> packets;
};

TEST(AudioEncoderSim, PacketTimesCountFromTheAnchorMinusThePriming) {
  constexpr std::int64_t anchor = 5'000'000;
  // The priming lasts 2112 / 48,000 s = 44,000 µs. Packet 1 starts 1024 − 2112 = −1088 frames from
  // the anchor, −22,666.7 µs, truncated to −22,666. Packet 3 is the first one after the anchor:
  // 3072 − 2112 = 960 frames, 20,000 µs.
  const std::vector<std::int64_t> expected = {anchor - 44'000, anchor - 22'666, anchor - 1'333,
                                              anchor + 20'000, anchor + 41'333, anchor + 62'666};
  struct Case {
    std::string what;
    std::vector<std::uint32_t> bufferFrames;
  };
  // Thirteen buffers of 480 make 6240 frames, the fewest that fill six packets (6144); twelve
  // would give only 5760.
  const std::vector<Case> cases = {
      {"one buffer of six packets", {6 * 1024}},
      {"capture-sized buffers", {480, 480, 480, 480, 480, 480, 480, 480, 480, 480, 480, 480, 480}},
      {"a buffer per packet", {1024, 1024, 1024, 1024, 1024, 1024}},
  };
  for (const Case& c : cases) {
    Harness h;
    std::int64_t frames = 0;
    for (std::uint32_t size : c.bufferFrames) {
      // The stamp comes from the running frame total, so rounding errors do not add up: buffers of
      // 1024 are stamped 0, 21,333 and 42,666 after the anchor.
      h.encoder.encode(filled(kStereo48, size), anchor + frames * 1'000'000 / 48'000);
      frames += size;
    }
    std::vector<std::int64_t> times = h.times();
    ASSERT_GE(times.size(), 6u) << c.what;
    times.resize(6);
    EXPECT_EQ(times, expected) << c.what;
    EXPECT_EQ(h.encoder.anchorPTS(), anchor) << c.what;
    EXPECT_EQ(h.converters->record().bitRates, std::vector<std::int64_t>{128'000}) << c.what;
    EXPECT_EQ(h.converters->record().framesIn, frames) << c.what;
  }
}

TEST(AudioEncoderSim, EveryEncodeDrainsWhatTheConverterCanComplete) {
  // 8 packets fill one conversion; more take further rounds; a remainder waits.
  for (std::uint32_t packets : {1u, 8u, 9u, 20u}) {
    Harness h;
    // The extra 100 frames cannot fill a packet, so they must not show in the counts. A
    // pendingCount of 0 still means that their buffer no longer waits in the encoder.
    h.encoder.encode(filled(kStereo48, packets * 1024 + 100), 0);
    EXPECT_EQ(h.packets.size(), packets) << packets;
    EXPECT_EQ(h.encoder.encodedSamples(), std::int64_t{packets} * 1024) << packets;
    EXPECT_EQ(h.encoder.pendingCount(), 0u) << packets;
    // 924 frames join the 100 left over. A stamp of 0 is far behind the expected time for the
    // larger cases (about 429 ms for 20 packets), so the anchor may move here; only the packet
    // count is checked, and it shows that the leftover frames survive.
    h.encoder.encode(filled(kStereo48, 1024 - 100), 0);  // completes one more
    EXPECT_EQ(h.packets.size(), packets + 1) << packets;
  }
}

TEST(AudioEncoderSim, TheAnchorMovesOnlyBeyondATenthOfASecond) {
  struct Case {
    AudioFormat format;
    std::int64_t offBy;
    bool moves;
  };
  // Both sides of the limit, in both directions: 100,000 µs off keeps the anchor, one microsecond
  // more moves it.
  const std::vector<Case> cases = {
      {kStereo48, 0, false},       {kStereo48, 100'000, false}, {kStereo48, -100'000, false},
      {kStereo48, 100'001, true},  {kStereo48, -100'001, true}, {kMono44, 100'000, false},
      {kMono44, -100'001, true},   {kMono44, 250'000, true},
  };
  constexpr std::int64_t first = 1'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format.sampleRate) + " Hz, off by " + std::to_string(c.offBy));
    Harness h;
    h.encoder.encode(filled(c.format, 1024), first);
    // The expected time of the second buffer counts input frames at the input rate.
    const auto offset = static_cast<std::int64_t>(1024 * 1'000'000.0 / c.format.sampleRate);
    const std::int64_t second = first + offset + c.offBy;
    h.encoder.encode(filled(c.format, 8 * 1024), second);
    // A moved anchor puts the second buffer's first frame on its own stamp. At 44.1 kHz the first
    // 1024 frames last 23,219 µs, so 250,000 off means a stamp of 1,273,219 and an anchor of
    // 1,250,000.
    const std::int64_t anchor = c.moves ? second - offset : first;
    EXPECT_EQ(h.encoder.anchorPTS(), anchor);
    // Packet times follow the anchor; the ones before the move keep theirs.
    ASSERT_FALSE(h.packets.empty());
    // Packet numbers run on across a move, so the index of the last packet is enough to work out
    // its time from the new anchor.
    const std::int64_t n = static_cast<std::int64_t>(h.packets.size()) - 1;
    EXPECT_EQ(h.packets.back().pts, anchor + (n * 1024 - 2112) * 1'000'000 / 48'000);
  }
}

TEST(AudioEncoderSim, ANewInputFormatStartsANewTimeline) {
  // 44.1 kHz → 48 kHz → 44.1 kHz: each switch rebuilds and restarts.
  Harness h;
  const std::vector<AudioFormat> formats = {kMono44, kStereo48, kMono44};
  const std::vector<std::int64_t> starts = {1'000'000, 1'500'000, 2'000'000};
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const std::size_t before = h.packets.size();
    h.encoder.encode(filled(formats[i], 4096), starts[i]);
    EXPECT_EQ(h.converters->record().made, static_cast<int>(i + 1));
    EXPECT_EQ(h.encoder.inputFormat(), formats[i]);
    EXPECT_EQ(h.encoder.anchorPTS(), starts[i]);
    // The count restarts with each timeline; carried over, it would read 8192 in the second round.
    EXPECT_EQ(h.encoder.submittedSamples(), 4096);
    ASSERT_GT(h.packets.size(), before);
    EXPECT_EQ(h.packets[before].pts, starts[i] - 44'000);  // the priming span again
  }
  // The same format again keeps the converter and the timeline.
  h.encoder.encode(filled(kMono44, 4096), 2'000'000 + 4096LL * 1'000'000 / 44'100);
  EXPECT_EQ(h.converters->record().made, 3);
  EXPECT_EQ(h.encoder.submittedSamples(), 8192);
}

TEST(AudioEncoderSim, EmptyPacketsAreSkippedButKeepTheirPlaceInTime) {
  SimAudioScript script;
  script.packetSizes = {7, 0, 9, 0, 0, 11};
  Harness h(script);
  h.encoder.encode(filled(kStereo48, 6 * 1024), 0);
  ASSERT_EQ(h.packets.size(), 3u);
  // Packets 0, 2 and 5 remain. Packet 5 starts at 5 × 1024 − 2112 = 3008 frames, 62,666 µs, as if
  // the empty ones had been delivered.
  EXPECT_EQ(h.times(), (std::vector<std::int64_t>{-44'000, -1'333, 62'666}));
  // The simulator fills each packet with its own index, so the bytes 0, 2 and 5 show which packets
  // came through.
  EXPECT_EQ(h.packets[0].bytes, std::vector<std::uint8_t>(7, 0));
  EXPECT_EQ(h.packets[1].bytes, std::vector<std::uint8_t>(9, 2));
  EXPECT_EQ(h.packets[2].bytes, std::vector<std::uint8_t>(11, 5));
  EXPECT_EQ(h.encoder.encodedSamples(), 6 * 1024);
}

TEST(AudioEncoderSim, CodecChangesTakeEffectOnTheNextBuffer) {
  struct Case {
    std::string what;
    std::vector<AudioCodec> changes;  // applied after the first buffer
    int made;
    std::int64_t samplesPerPacket;
    encoder::CompressedAudioFormat::Codec output;
  };
  using Codec = encoder::CompressedAudioFormat::Codec;
  // Going to Opus and back ends on the first codec, but the first change has already dropped the
  // converter, so a second one is made.
  const std::vector<Case> cases = {
      {"same codec keeps the converter", {AudioCodec::aac}, 1, 1024, Codec::aac},
      {"opus rebuilds", {AudioCodec::opus}, 2, 960, Codec::opus},
      {"there and back again rebuilds", {AudioCodec::opus, AudioCodec::aac}, 2, 1024, Codec::aac},
  };
  for (const Case& c : cases) {
    Harness h;
    h.encoder.encode(filled(kStereo48, 1024), 0);
    for (AudioCodec codec : c.changes) h.encoder.setCodec(codec);
    EXPECT_EQ(h.encoder.hasConverter(), c.made == 1) << c.what;
    // 3840 frames fill three AAC packets or four Opus packets, so both rebuild cases reach index 2
    // below.
    h.encoder.encode(filled(kStereo48, 4 * 960), 1'000'000);
    EXPECT_EQ(h.converters->record().made, c.made) << c.what;
    EXPECT_EQ(h.converters->record().outputs.back().formatID, c.output) << c.what;
    EXPECT_EQ(h.encoder.samplesPerPacket(), c.samplesPerPacket) << c.what;
    if (c.made == 2) {
      // A fresh timeline from the new buffer's time.
      EXPECT_EQ(h.encoder.anchorPTS(), 1'000'000) << c.what;
      // Packet 0 came from the first buffer, so the new timeline begins at index 1. Index 2 is
      // then at 976,000 for Opus (960 − 2112 = −1152 frames) and at 977,334 for AAC.
      ASSERT_GE(h.packets.size(), 3u) << c.what;
      EXPECT_EQ(h.packets[1].pts, 1'000'000 - 44'000) << c.what;
      EXPECT_EQ(h.packets[2].pts, 1'000'000 + (c.samplesPerPacket - 2112) * 1'000'000 / 48'000) << c.what;
    }
  }
}

TEST(AudioEncoderSim, AFailedRebuildDropsTheBufferAndKeepsTheOldConverter) {
  SimAudioScript script;
  script.refuse = [](const AudioFormat& input, const encoder::CompressedAudioFormat&) {
    return input.sampleRate == 44100;
  };
  Harness h(script);
  // 512 frames last 10,666 µs and fill only half a packet, which leaves the old converter with
  // sound to lose if the refused switch replaced it.
  h.encoder.encode(filled(kStereo48, 512), 1'000'000);
  h.encoder.encode(filled(kMono44, 4096), 1'010'666);  // refused: dropped
  EXPECT_TRUE(h.encoder.hasConverter());
  EXPECT_EQ(h.encoder.inputFormat(), kStereo48);
  EXPECT_EQ(h.encoder.submittedSamples(), 512);
  EXPECT_TRUE(h.packets.empty());
  h.encoder.encode(filled(kStereo48, 512), 1'010'666);  // the old timeline goes on
  EXPECT_EQ(h.converters->record().made, 1);
  ASSERT_EQ(h.packets.size(), 1u);
  // Counted from the first buffer's stamp; a timeline restarted by the refused buffer would give
  // 966,666.
  EXPECT_EQ(h.packets[0].pts, 1'000'000 - 44'000);
}

TEST(AudioEncoderSim, AConversionErrorEndsOnlyThatRound) {
  SimAudioScript script;
  script.failingConversions = {1};
  Harness h(script);
  h.encoder.encode(filled(kStereo48, 1024), 0);       // conversion 0: one packet, then dry
  h.encoder.encode(filled(kStereo48, 1024), 21'333);  // conversion 1 fails
  // Read before the third encode, because that call also delivers the packet held back by the
  // failed round.
  const std::size_t afterError = h.packets.size();
  h.encoder.encode(filled(kStereo48, 1024), 42'666);
  EXPECT_EQ(h.converters->record().made, 1);
  // Nothing is lost: the buffer that met the error is converted next time.
  EXPECT_EQ(h.encoder.encodedSamples(), 3 * 1024);
  EXPECT_EQ(h.times(), (std::vector<std::int64_t>{-44'000, -22'666, -1'333}));
  EXPECT_EQ(afterError, 1u);
}

TEST(AudioEncoderSim, MutedInputIsEncodedAsSilenceAtTheSameRate) {
  Harness loud;
  Harness quiet;
  quiet.encoder.setMuted(true);
  for (int i = 0; i < 10; ++i) {
    // 441 frames last exactly 10 ms at 44.1 kHz, so the stamps match the expected times and the
    // anchor stays put in both encoders.
    loud.encoder.encode(filled(kMono44, 441), i * 10'000);
    quiet.encoder.encode(filled(kMono44, 441), i * 10'000);
  }
  EXPECT_GT(loud.converters->record().nonZeroBytesIn, 0);
  EXPECT_EQ(quiet.converters->record().nonZeroBytesIn, 0);
  EXPECT_EQ(quiet.converters->record().framesIn, 4410);
  EXPECT_EQ(quiet.times(), loud.times());
}

TEST(AudioEncoderSim, UnusableFormatsGetNoConverter) {
  const std::vector<AudioFormat> formats = {
      AudioFormat::standard(0, 2),        AudioFormat::standard(7999, 2),
      AudioFormat::standard(384001, 2),   AudioFormat::standard(std::nan(""), 2),
      AudioFormat::standard(48000, 0),    AudioFormat::standard(48000, 33),
      {48000, 2, SampleType::other, true, 6},
  };
  for (const AudioFormat& format : formats) {
    Harness h;
    // Built by hand, because filled() needs PcmBuffer::make to succeed and these formats are meant
    // to be unusable.
    PcmBuffer buffer;
    buffer.format = format;
    buffer.frameLength = 1024;
    // A negative count would turn into a huge size in the cast, hence the lower bound of 0.
    buffer.channels.assign(static_cast<std::size_t>(std::max(format.bufferCount(), 0)), std::vector<std::uint8_t>(4096, 1));
    h.encoder.encode(std::move(buffer), 0);
    EXPECT_FALSE(h.encoder.hasConverter()) << format.sampleRate << " Hz, " << format.channelCount << " channels";
    EXPECT_EQ(h.converters->record().made, 0);
    EXPECT_EQ(h.encoder.pendingCount(), 0u);
  }
}

TEST(AudioEncoderSim, OnlyTheBytesThatAreThereAreRead) {
  struct Case {
    std::string what;
    std::uint32_t frameLength;
    std::vector<std::size_t> channelBytes;
    std::int64_t framesIn;
  };
  // Stereo float, one block per channel: 4 bytes per frame per block.
  const std::vector<Case> cases = {
      {"as made", 1000, {4000, 4000}, 1000},
      {"frame length above capacity", 5000, {4000, 4000}, 1000},
      {"one block short", 1000, {4000, 1202}, 300},
      {"a block missing", 1000, {4000}, 0},
      {"an extra block", 1000, {4000, 4000, 4000}, 0},
  };
  for (const Case& c : cases) {
    Harness h;
    PcmBuffer buffer = filled(kStereo48, 1000);
    buffer.frameLength = c.frameLength;
    // The number of blocks is set first, dropping or adding one, and then each block is cut to its
    // size.
    buffer.channels.resize(c.channelBytes.size(), std::vector<std::uint8_t>(4000, 0x11));
    for (std::size_t i = 0; i < c.channelBytes.size(); ++i) buffer.channels[i].resize(c.channelBytes[i]);
    h.encoder.encode(std::move(buffer), 0);
    EXPECT_EQ(h.converters->record().framesIn, c.framesIn) << c.what;
    EXPECT_EQ(h.encoder.submittedSamples(), c.framesIn) << c.what;
  }
}

TEST(AudioEncoderSim, OpusIsAvailableWhenItsConverterCanBeMade) {
  SimAudioScript refusing;
  refusing.refuse = [](const AudioFormat&, const encoder::CompressedAudioFormat& output) {
    return output.formatID == encoder::CompressedAudioFormat::Codec::opus;
  };
  EXPECT_FALSE(AudioEncoder::opusAvailable(SimAudioConverterFactory(refusing)));
  SimAudioConverterFactory accepting;
  EXPECT_TRUE(AudioEncoder::opusAvailable(accepting));
  // Asked again to show that the answer is remembered. The refusal from the other factory above
  // does not decide for this one.
  EXPECT_TRUE(AudioEncoder::opusAvailable(accepting));
  EXPECT_EQ(accepting.record().made, 1);  // asked once
  EXPECT_EQ(accepting.record().inputs.front(), AudioFormat::standard(48000, 2));
}

}  // namespace
}  // namespace pelorin
