/*
 * Pins the two certificates that CastTrustRoots returns by order, byte length and SHA-256, then
 * parses each as DER and verifies it with its own key, so that swapped or altered data fails.
 */
#include "cast/cast_trust_roots.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace pelorin {
namespace {

std::string sha256Hex(const Bytes& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr), 1);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

TEST(CastTrustRoots, AreTheTwoPublicRootsInOrder) {
  const auto& roots = CastTrustRoots::certificates();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].size(), 969u);
  EXPECT_EQ(sha256Hex(roots[0]), "809af14700b3fe2611ad597eb1584d6354313b64ccdb3390f097fa3e5826d6ca");
  EXPECT_EQ(roots[1].size(), 967u);
  EXPECT_EQ(sha256Hex(roots[1]), "caf6d1e37b532203e01a76bf07187bb731ccd38801565ab2211a2c0ab7f3bc46");
  for (const auto& der : roots) {
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), X509_free);
    ASSERT_TRUE(certificate);
    // d2i_X509 moves the cursor past what it parsed, so a cursor short of the end would mean extra
    // bytes after the certificate.
    EXPECT_EQ(cursor, der.data() + der.size());
    // A root signs itself, so its signature must verify with the key it carries.
    EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(certificate.get())), 1);
  }
  // Compares addresses: a second call must return the same vector, not a rebuilt one.
  EXPECT_EQ(&CastTrustRoots::certificates(), &roots);
}

}  // namespace
}  // namespace pelorin
