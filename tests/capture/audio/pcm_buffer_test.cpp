// A captured sample's PCM becomes a buffer of its own format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/audio_encoder.h"

namespace pelorin {
namespace {

using audio::AudioFormat;
using audio::PcmPayload;
using audio::SampleType;
using Bytes = std::vector<std::uint8_t>;

// Checks how AudioEncoder::pcmBuffer turns a sample's channel blocks, frame count and format into
// a buffer, and when it returns nothing. The format and the frame count alone set the shape of the
// result; source blocks that are short, long, missing or extra neither change it nor make the call
// fail.
TEST(PcmBufferFromSample, CopiesTheSmallerSizeOfEachChannelPair) {
  const AudioFormat stereo = AudioFormat::standard(48000, 2);  // 4 bytes per frame per channel
  struct Case {
    std::string what;
    PcmPayload sample;
    std::vector<Bytes> channels;
  };
  // Two frames of 4 bytes make 8 bytes per channel. Copying goes by bytes, not by whole frames: a
  // 3-byte source gives those three bytes and then five zeros.
  const std::vector<Case> cases = {
      {"whole", {{Bytes(8, 1), Bytes(8, 2)}, 2}, {Bytes(8, 1), Bytes(8, 2)}},
      {"source short", {{Bytes(3, 1), Bytes(8, 2)}, 2}, {{1, 1, 1, 0, 0, 0, 0, 0}, Bytes(8, 2)}},
      {"source long", {{Bytes(12, 1), Bytes(8, 2)}, 2}, {Bytes(8, 1), Bytes(8, 2)}},
      {"empty source block", {{Bytes(), Bytes(8, 2)}, 2}, {Bytes(8, 0), Bytes(8, 2)}},
      {"one block only", {{Bytes(8, 1)}, 2}, {Bytes(8, 1), Bytes(8, 0)}},
      {"extra blocks ignored", {{Bytes(8, 1), Bytes(8, 2), Bytes(8, 3)}, 2}, {Bytes(8, 1), Bytes(8, 2)}},
      {"no frames", {{Bytes(8, 1), Bytes(8, 2)}, 0}, {Bytes(), Bytes()}},
  };
  for (const Case& c : cases) {
    const auto buffer = AudioEncoder::pcmBuffer(c.sample, stereo);
    ASSERT_TRUE(buffer) << c.what;
    EXPECT_EQ(buffer->format, stereo) << c.what;
    EXPECT_EQ(buffer->frameCapacity, c.sample.frameCount) << c.what;
    EXPECT_EQ(buffer->frameLength, c.sample.frameCount) << c.what;
    EXPECT_EQ(buffer->channels, c.channels) << c.what;
  }
}

TEST(PcmBufferFromSample, NothingWithoutAUsableFormat) {
  const PcmPayload sample{{Bytes(8, 1)}, 2};
  EXPECT_FALSE(AudioEncoder::pcmBuffer(sample, std::nullopt));
  EXPECT_FALSE(AudioEncoder::pcmBuffer(sample, AudioFormat::standard(48000, 0)));
  EXPECT_FALSE(AudioEncoder::pcmBuffer(sample, AudioFormat::standard(0, 1)));
  EXPECT_FALSE(AudioEncoder::pcmBuffer(sample, AudioFormat{48000, 1, SampleType::int16, true, 3}));
  // One frame above the limit is refused although the format is usable, so the frame count is
  // checked apart from the few bytes supplied.
  EXPECT_FALSE(AudioEncoder::pcmBuffer({{Bytes(8, 1)}, audio::PcmBuffer::kMaxFrameCapacity + 1},
                                       AudioFormat::standard(48000, 1)));
}

}  // namespace
}  // namespace pelorin
