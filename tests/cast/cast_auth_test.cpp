#include "cast/cast_auth.h"

#include <gtest/gtest.h>

#include "cast/cast_error.h"
#include "support/test_pki.h"

namespace pelorin {
namespace {

using testing::TestDeviceIdentity;

const std::int64_t kNow = testing::utcSeconds(2026, 6, 1, 12);

CastAuth authTrusting(const testing::TestCertificate& root, std::int64_t now = kNow) {
  return CastAuth({root.der()}, [now] { return now; });
}

TEST(CastAuth, ChallengeCarriesAFreshNonceAndAsksForSha256) {
  CastAuth first;
  CastAuth second;
  ASSERT_EQ(first.nonce().size(), 16u);
  EXPECT_NE(first.nonce(), second.nonce());
  Bytes expected{0x0A, 0x16, 0x08, 0x01, 0x12, 0x10};
  expected.insert(expected.end(), first.nonce().begin(), first.nonce().end());
  expected.insert(expected.end(), {0x18, 0x01});
  EXPECT_EQ(first.challenge(), expected);
}

TEST(CastAuth, PackedListsEachCertificateAfterItsBigEndianLength) {
  EXPECT_EQ(CastAuth::packed({}), Bytes{});
  Bytes large(0x010203, 0xAB);
  Bytes packed = CastAuth::packed({Bytes{0x30}, large});
  ASSERT_EQ(packed.size(), 4u + 1 + 4 + large.size());
  EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 9), (Bytes{0, 0, 0, 1, 0x30, 0x00, 0x01, 0x02, 0x03}));
}

TEST(CastAuth, VerifiesTheAnswerOfATestDevice) {
  TestDeviceIdentity tv(kNow);
  CastAuth auth = authTrusting(tv.root);
  auto reply = tv.answer(auth.challenge());
  ASSERT_TRUE(reply);
  EXPECT_FALSE(auth.verify(*reply, tv.tls.der()));
  // The same answer does not pass for another connection, nor with the public roots.
  EXPECT_THROW(authTrusting(tv.root).verify(*reply, tv.tls.der()), CastError);
  CastAuth production;
  EXPECT_THROW(production.verify(*tv.answer(production.challenge()), tv.tls.der()), CastError);
}

}  // namespace
}  // namespace pelorin
