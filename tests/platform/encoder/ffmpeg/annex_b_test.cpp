/*
 * Checks, from a table of small byte streams, how lengthPrefixed turns Annex B start codes into
 * 4-byte big-endian lengths.
 */
#include "platform/encoder/ffmpeg/annex_b.h"

#include <gtest/gtest.h>

namespace pelorin::encoder::ffmpeg {
namespace {

// Zeros after a unit belong to no unit: 41 9a followed by five zeros and a 1 still gives length 2.
// Empty units vanish, so a stream of start codes alone gives no bytes, and anything before the
// first start code is discarded.
TEST(AnnexB, StartCodedStreamsBecomeLengthPrefixedNalUnits) {
  struct Case {
    const char* name;
    Bytes stream;
    Bytes expected;
  } cases[] = {
      {"4-byte start codes", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce},
       {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 2, 0x68, 0xce}},
      {"3-byte start codes", {0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 1, 0x41}, {0, 0, 0, 3, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x41}},
      {"zero padding after a unit", {0, 0, 1, 0x41, 0x9a, 0, 0, 0, 0, 0, 1, 0x41, 0x9b, 0, 0},
       {0, 0, 0, 2, 0x41, 0x9a, 0, 0, 0, 2, 0x41, 0x9b}},
      {"escaped zeros inside a unit stay", {0, 0, 1, 0x65, 0, 0, 3, 1, 0x80}, {0, 0, 0, 6, 0x65, 0, 0, 3, 1, 0x80}},
      {"bytes before the first start code", {0x12, 0x34, 0, 0, 1, 0x41}, {0, 0, 0, 1, 0x41}},
      {"start codes only", {0, 0, 1, 0, 0, 0, 1}, {}},
      {"a unit ending in a start code", {0, 0, 1, 0x41, 0x9a, 0, 0, 1}, {0, 0, 0, 2, 0x41, 0x9a}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(lengthPrefixed(c.stream), c.expected) << c.name;
}

}  // namespace
}  // namespace pelorin::encoder::ffmpeg
