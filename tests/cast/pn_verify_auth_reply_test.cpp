/*
 * Checks when a device's authentication reply is accepted: its certificate must lead through the
 * intermediates to a given root, and its signature must cover the nonce and the TLS certificate.
 * TestDeviceIdentity creates the certificates, validCall turns them into a complete set of
 * arguments, a case changes one of them, and run passes the result to verifyAuthReplyAt with a
 * fixed time. The C entry point is called directly because it takes the time from the clock. The
 * flag starts as true wherever it is checked, so that clearing it can be seen.
 */
#include "cast/pn_verify_auth_reply.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <ctime>
#include <functional>

#include "cast/auth_verification.h"
#include "cast/cast_auth.h"
#include "support/test_pki.h"

namespace pelorin {
namespace {

using testing::TestDeviceIdentity;

// The test certificates are created around this same instant, so the table's results don't depend
// on the day the tests run.
const std::int64_t kCheckTime = testing::utcSeconds(2026, 6, 1, 12);

// The byte arguments of one call; each case changes one thing.
struct Call {
  Bytes device;
  Bytes intermediates;
  Bytes roots;
  Bytes signature;
  Bytes nonce;
  std::uint32_t hash = 1;
  Bytes tls;
  // These replace only the pointer and leave the size as it was, which gives a null pointer with a
  // nonzero length. Clearing the vector tests the other case, a length of zero.
  bool nullSignature = false;
  bool nullNonce = false;
};

// Builds arguments that verify as they stand. The signature is made over this nonce and this TLS
// certificate, so changing either afterwards makes it wrong. The nonce bytes run 1, 8, 15 up to
// 106, so they all differ and fit in a byte.
Call validCall(const TestDeviceIdentity& tv) {
  Bytes nonce(16);
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return {.device = tv.device.der(),
          .intermediates = CastAuth::packed({tv.intermediate.der()}),
          .roots = CastAuth::packed({tv.root.der()}),
          .signature = testing::signAuthPayload(tv.device.key(), true, nonce, tv.tls.der()),
          .nonce = nonce,
          .tls = tv.tls.der()};
}

// Each pointer travels with its vector's own size, so a case that grows or shrinks a vector also
// changes the length that the verifier sees.
bool run(const Call& c, bool* flag) {
  return verifyAuthReplyAt(kCheckTime, c.device.data(), c.device.size(), c.intermediates.data(),
                           c.intermediates.size(), c.roots.data(), c.roots.size(),
                           c.nullSignature ? nullptr : c.signature.data(), c.signature.size(),
                           c.nullNonce ? nullptr : c.nonce.data(), c.nonce.size(), c.hash, c.tls.data(),
                           c.tls.size(), flag);
}

TEST(VerifyAuthReply, RefusesMalformedArgumentsAndClearsTheFlag) {
  TestDeviceIdentity tv(kCheckTime);
  const Bytes intermediate = tv.intermediate.der();
  struct Case {
    const char* name;
    std::function<void(Call&)> change;
    bool verified;
  };
  // The first row proves that the unchanged call passes; without it, the refusals below could all
  // come from a broken setup.
  const Case cases[] = {
      {"valid", [](Call&) {}, true},
      {"hash algorithm 2", [](Call& c) { c.hash = 2; }, false},
      {"15-byte nonce", [](Call& c) { c.nonce.pop_back(); }, false},
      {"16-byte nonce without pointer", [](Call& c) { c.nullNonce = true; }, false},
      {"empty signature", [](Call& c) { c.signature.clear(); }, false},
      {"signature without pointer", [](Call& c) { c.nullSignature = true; }, false},
      {"device certificate with a trailing byte", [](Call& c) { c.device.push_back(0); }, false},
      {"device certificate above 65536 bytes", [](Call& c) { c.device.resize(65537); }, false},
      {"truncated device certificate", [](Call& c) { c.device.pop_back(); }, false},
      {"TLS certificate missing", [](Call& c) { c.tls.clear(); }, false},
      {"TLS certificate with a trailing byte", [](Call& c) { c.tls.push_back(0); }, false},
      {"one stray byte after the intermediates", [](Call& c) { c.intermediates.push_back(0); }, false},
      {"three stray bytes after the intermediates",
       [](Call& c) { c.intermediates.insert(c.intermediates.end(), {0, 0, 1}); }, false},
      {"stray bytes after the roots", [](Call& c) { c.roots.insert(c.roots.end(), {0, 0}); }, false},
      {"packed entry with trailing bytes after its DER",
       [&](Call& c) {
         // The extra byte is added before packing, so it lies inside the entry. The stray-byte
         // cases above append after packing, where the byte belongs to no entry.
         Bytes longer = intermediate;
         longer.push_back(0);
         c.intermediates = CastAuth::packed({longer});
       },
       false},
      {"packed entry of length 0", [](Call& c) { c.intermediates = {0, 0, 0, 0}; }, false},
      {"packed entry longer than the list",
       [&](Call& c) {
         // The length prefix is four bytes, high byte first, and claims one byte more than
         // follows. For a certificate of 700 bytes it is 701, written 0, 0, 2, 189. Only the low
         // two bytes are filled, so the size must stay below 65536.
         const auto size = intermediate.size() + 1;
         c.intermediates = {0, 0, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
         c.intermediates.insert(c.intermediates.end(), intermediate.begin(), intermediate.end());
       },
       false},
      {"packed entry that is not a certificate",
       [](Call& c) { c.roots = CastAuth::packed({Bytes{0x30, 0x03, 0x02, 0x01, 0x01}}); }, false},
      {"no roots", [](Call& c) { c.roots.clear(); }, false},
      {"root list with only the intermediate",
       [&](Call& c) { c.roots = CastAuth::packed({intermediate}); }, false},
      {"intermediate missing", [](Call& c) { c.intermediates.clear(); }, false},
      {"signature over another nonce", [](Call& c) { c.nonce[0] ^= 1; }, false},
      {"signature made with SHA-1", [](Call& c) { c.hash = 0; }, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case starts from a fresh valid call, so changes don't add up, while the certificates
    // are shared by all of them.
    Call call = validCall(tv);
    test.change(call);
    bool flag = true;
    EXPECT_EQ(run(call, &flag), test.verified);
    // The flag must end up false for the accepted call too, so it doesn't repeat the result; only
    // the return value tells whether the reply verified.
    EXPECT_FALSE(flag);
    // A later TLS call on this thread must not see our failures.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// Both outcomes are tried, since the flag must be optional on the accepting path as well as on a
// refusal.
TEST(VerifyAuthReply, AcceptsANullFlagPointer) {
  TestDeviceIdentity tv(kCheckTime);
  EXPECT_TRUE(run(validCall(tv), nullptr));
  Call call = validCall(tv);
  call.hash = 2;
  EXPECT_FALSE(run(call, nullptr));
}

TEST(VerifyAuthReply, CEntryPointChecksAtTheCurrentTime) {
  // This time only places the certificates' validity. The entry point takes no time argument, so
  // the check happens slightly later, and the current identity must still be valid then.
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  TestDeviceIdentity current(now);
  // A TLS certificate that ended a day ago verifies only at a time it covered.
  TestDeviceIdentity yesterday(now - 3 * 24 * 3600);
  // Both calls are built the same way and differ in when their certificates are valid, so a
  // refusal of the second one comes from its dates.
  for (const auto* tv : {&current, &yesterday}) {
    Call c = validCall(*tv);
    bool flag = true;
    bool verified = pn_verify_auth_reply(c.device.data(), c.device.size(), c.intermediates.data(),
                                         c.intermediates.size(), c.roots.data(), c.roots.size(),
                                         c.signature.data(), c.signature.size(), c.nonce.data(),
                                         c.nonce.size(), c.hash, c.tls.data(), c.tls.size(), &flag);
    // Comparing addresses picks out the current identity, the only one expected to verify.
    EXPECT_EQ(verified, tv == &current);
    EXPECT_FALSE(flag);
  }
}

}  // namespace
}  // namespace pelorin
