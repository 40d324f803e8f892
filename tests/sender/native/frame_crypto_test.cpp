/*
 * Checks the AES counter-mode frame cipher in three ways: starting counters and first keystream
 * blocks against fixed vectors, encrypted frames against an outside decryptor reached through
 * RunPeer, and one frame's output against what was encrypted before it. The tests build their
 * ciphers from the same key and mask, so the expected strings hold only for that pair. The
 * decryptor gets both as hex text, while FrameCrypto gets them through KeyFromHex.
 */
#include "sender/native/streaming/frame_crypto.h"

#include <gtest/gtest.h>

#include <random>

#include "peer_util.h"

namespace pelo::streaming::cast {
namespace {

using pelo::testing::FromHex;
using pelo::testing::ToHex;

// The text must not decode to more bytes than a key holds, because the copy takes its length from
// the input; a shorter text leaves the remaining key bytes zero.
FrameCrypto::Key KeyFromHex(const std::string& hex) {
  FrameCrypto::Key key{};
  const auto bytes = FromHex(hex);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

const std::string kKey = "000102030405060708090a0b0c0d0e0f";
const std::string kMask = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

TEST(FrameCrypto, CounterBlockAndKeystreamMatchTheReferenceVectors) {
  FrameCrypto crypto(KeyFromHex(kKey), KeyFromHex(kMask));
  struct Case {
    FrameId frame_id;
    std::string counter;
    std::string first_block;  // empty: not given
  };
  // The frame id is XORed big-endian into bytes 8 to 11 of the mask: for 0x1234, 5a4b becomes
  // 487f. The last four bytes start out as they are in the mask.
  const Case cases[] = {
      {0, "f0e1d2c3b4a5968778695a4b3c2d1e0f", "5580eaf48c486370ed5481c9d9b7afab"},
      {1, "f0e1d2c3b4a5968778695a4a3c2d1e0f", "74e4f412796f0f24380322a2da59dddf"},
      {0x1234, "f0e1d2c3b4a596877869487f3c2d1e0f", ""},
      // Only the low 32 bits of the frame id enter the counter.
      {(FrameId{1} << 32) + 1, "f0e1d2c3b4a5968778695a4a3c2d1e0f", "74e4f412796f0f24380322a2da59dddf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame_id);
    const auto counter = crypto.InitialCounter(c.frame_id);
    EXPECT_EQ(ToHex(counter.data(), counter.size()), c.counter);
    if (c.first_block.empty()) continue;
    // Counter mode XORs the keystream into its input, so zeros come out as the bare keystream.
    const std::vector<std::uint8_t> zeros(16, 0);
    std::vector<std::uint8_t> keystream(16);
    ASSERT_TRUE(crypto.Crypt(c.frame_id, zeros, keystream.data()));
    EXPECT_EQ(ToHex(keystream), c.first_block);
  }
}

TEST(FrameCrypto, EncryptedFramesDecryptWithAnIndependentAesCtr) {
  FrameCrypto crypto(KeyFromHex(kKey), KeyFromHex(kMask));
  std::mt19937 random(7);
  struct Case {
    FrameId frame_id;
    std::size_t size;
  };
  // Sizes around the block size and a 1080p-sized frame; frame ids past 2^32.
  const Case cases[] = {{0, 1}, {1, 15}, {2, 16}, {3, 17}, {255, 33}, {0x1234, 60000},
                        {(FrameId{1} << 32) + 9, 1500}};
  std::vector<std::vector<std::uint8_t>> inputs;
  std::string request;
  // One frame's storage for all, as a sender slot reuses it: shrinking and
  // growing again leaves nothing of an earlier frame.
  EncryptedFrame encrypted;
  for (const Case& c : cases) {
    std::vector<std::uint8_t> payload(c.size);
    for (auto& b : payload) b = static_cast<std::uint8_t>(random());
    EncodedFrame frame;
    frame.frame_id = c.frame_id;
    frame.rtp_timestamp = 90 * c.frame_id;
    frame.data = payload;
    ASSERT_TRUE(crypto.Encrypt(frame, &encrypted));
    const std::vector<std::uint8_t> sealed(encrypted.data.begin(), encrypted.data.end());
    ASSERT_EQ(sealed.size(), payload.size());
    // Holds even for the one-byte payload: frame 0's keystream starts with 55, and only a 00 byte
    // would leave it unchanged.
    EXPECT_NE(sealed, payload);
    EXPECT_EQ(encrypted.frame_id, c.frame_id);
    EXPECT_EQ(encrypted.rtp_timestamp, frame.rtp_timestamp);
    // One line per frame, id then ciphertext; the replies are matched to the inputs by position.
    request += std::to_string(c.frame_id) + " " + ToHex(sealed) + "\n";
    inputs.push_back(std::move(payload));
  }
  const auto lines = pelo::testing::RunPeer({"decrypt", kKey, kMask}, request);
  ASSERT_EQ(lines.size(), inputs.size()) << (lines.empty() ? "" : lines[0]);
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(lines[i], ToHex(inputs[i])) << i;
}

TEST(FrameCrypto, EachFrameRestartsItsOwnCounter) {
  // Encrypting frame 5 after frame 4 gives the same bytes as encrypting it
  // first: no keystream carries over between frames.
  FrameCrypto a(KeyFromHex(kKey), KeyFromHex(kMask));
  FrameCrypto b(KeyFromHex(kKey), KeyFromHex(kMask));
  const std::vector<std::uint8_t> payload(100, 0x5A);
  std::vector<std::uint8_t> first(100), second(100), scratch(37);
  // 37 bytes end five bytes into the third block, so leftover keystream would shift frame 5's
  // output.
  ASSERT_TRUE(a.Crypt(4, std::span(payload).first(37), scratch.data()));
  ASSERT_TRUE(a.Crypt(5, payload, first.data()));
  ASSERT_TRUE(b.Crypt(5, payload, second.data()));
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace pelo::streaming::cast
