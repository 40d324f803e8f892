/*
 * Checks the size arithmetic and validity rules of AudioFormat, then the allocation of PcmBuffer
 * that relies on such a format. Formats are tested as a table, buffers at their normal size and at
 * their limits.
 */
#include "platform/audio/pcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace pelorin::audio {
namespace {

TEST(AudioFormat, FrameSizeAndValidity) {
  struct Case {
    std::string what;
    AudioFormat format;
    std::uint32_t bytesPerFrame;
    int buffers;
    bool valid;
  };
  // In the standard layout each channel has its own buffer, so bytesPerFrame covers one channel:
  // stereo gives 4 bytes in 2 buffers. Interleaved formats use one buffer and count every channel:
  // 32 × 4 = 128. With SampleType::other the size cannot be derived from the type, so 6 bytes (2 ×
  // 3) is accepted and 0 is not.
  const std::vector<Case> cases = {
      {"standard stereo", AudioFormat::standard(48000, 2), 4, 2, true},
      {"int16 interleaved mono", AudioFormat::make(44100, 1, SampleType::int16, true), 2, 1, true},
      {"int32 interleaved stereo", AudioFormat::make(48000, 2, SampleType::int32, true), 8, 1, true},
      {"32 channels", AudioFormat::make(96000, 32, SampleType::float32, true), 128, 1, true},
      {"no channel", AudioFormat::standard(48000, 0), 0, 0, false},
      {"33 channels", AudioFormat::standard(48000, 33), 0, 33, false},
      {"zero rate", AudioFormat::standard(0, 2), 4, 2, false},
      {"infinite rate", AudioFormat::standard(INFINITY, 2), 4, 2, false},
      {"frame size not matching the type", {48000, 2, SampleType::int16, true, 6}, 6, 1, false},
      {"other type, 24-bit interleaved", {48000, 2, SampleType::other, true, 6}, 6, 1, true},
      {"other type without a size", {48000, 2, SampleType::other, true, 0}, 0, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.format.bytesPerFrame, c.bytesPerFrame) << c.what;
    EXPECT_EQ(c.format.bufferCount(), c.buffers) << c.what;
    EXPECT_EQ(c.format.isValid(), c.valid) << c.what;
  }
  EXPECT_NE(AudioFormat::standard(48000, 2), AudioFormat::make(48000, 2, SampleType::float32, true));
}

TEST(PcmBuffer, MadeZeroFilledAtItsCapacity) {
  const auto buffer = PcmBuffer::make(AudioFormat::standard(48000, 2), 480);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->frameCapacity, 480u);
  // The capacity is allocated up front, but no frame counts as filled yet.
  EXPECT_EQ(buffer->frameLength, 0u);
  ASSERT_EQ(buffer->channels.size(), 2u);
  for (const auto& channel : buffer->channels) EXPECT_EQ(channel, std::vector<std::uint8_t>(480 * 4, 0));

  EXPECT_FALSE(PcmBuffer::make(AudioFormat::standard(48000, 0), 480));
  // One frame above the maximum is refused, while a capacity of zero still makes a buffer.
  EXPECT_FALSE(PcmBuffer::make(AudioFormat::standard(48000, 2), PcmBuffer::kMaxFrameCapacity + 1));
  EXPECT_TRUE(PcmBuffer::make(AudioFormat::standard(48000, 2), 0));
}

}  // namespace
}  // namespace pelorin::audio
