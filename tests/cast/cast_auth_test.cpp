/*
 * Checks how a CastAuth builds its challenge and how it judges a receiver's reply, with
 * certificates and signatures made on the spot. Most checks start from a Scenario whose defaults
 * verify; a table entry changes something in it, and verifyScenario turns it into a chain, a
 * signature and an encoded reply, then returns the flag or the CastError that came out. The same
 * table drives the check on translated refusals, which swaps the global strings table and must put
 * it back. The last test feeds randomly damaged replies to one CastAuth.
 */
#include "cast/cast_auth.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <variant>

#include "cast/cast_error.h"
#include "cast/cast_wire.h"
#include "base/localized.h"
#include "support/test_pki.h"

namespace pelorin {
namespace {

using testing::CertificateOptions;
using testing::TestCertificate;
using testing::TestDeviceIdentity;
using testing::TestKey;
using testing::utcSeconds;

// Certificate dates and the clock given to CastAuth both rest on this fixed instant, so the
// validity limits can be tested to the second whatever day the tests run.
const std::int64_t kNow = testing::utcSeconds(2026, 6, 1, 12);

CastAuth authTrusting(const testing::TestCertificate& root, std::int64_t now = kNow) {
  return CastAuth({root.der()}, [now] { return now; });
}

// The expected bytes are protobuf: field 1 holds a message of 0x16 = 22 bytes, made of 2 for the
// varint field 1, 2 + 16 for the nonce in field 2, and 2 for field 3 set to 1.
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
  // The length 0x010203 has a different value in each of its bytes, so a length written in the
  // wrong byte order can't pass. The nine bytes compared below are the first length, its single
  // byte 0x30, then the second length.
  Bytes large(0x010203, 0xAB);
  Bytes packed = CastAuth::packed({Bytes{0x30}, large});
  ASSERT_EQ(packed.size(), 4u + 1 + 4 + large.size());
  EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 9), (Bytes{0, 0, 0, 1, 0x30, 0x00, 0x01, 0x02, 0x03}));
}

// verify returns false for a full verification and true for a legacy one, hence EXPECT_FALSE on
// success. The second CastAuth has drawn its own nonce, so the first one's answer is refused. The
// production one gets an answer to its own challenge, which leaves the test root as the reason for
// refusal.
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

// One device, its chain and its reply; each case of the table changes one thing.
struct Scenario {
  CertificateOptions root{.commonName = "Root",
                          .notBefore = utcSeconds(2010, 1, 1),
                          .notAfter = utcSeconds(2049, 12, 31),
                          .ca = true,
                          .keyUsage = KU_KEY_CERT_SIGN | KU_CRL_SIGN};
  // Ordered from the root down: the first is issued by the root, each next one by the one before
  // it, and the last issues the device certificate.
  std::vector<CertificateOptions> intermediates{intermediate(0)};
  // The start in 2016 lies before the 2018 limit that applies to SHA-1 and to replies without a
  // nonce, so those cases pass unless they move this date.
  CertificateOptions device{.commonName = "Device",
                            .notBefore = utcSeconds(2016, 1, 1),
                            .notAfter = utcSeconds(2049, 12, 31),
                            .serial = 100,
                            .keyUsage = KU_DIGITAL_SIGNATURE};
  bool ecDevice = false;
  // Ends 48 hours after kNow, inside the longest remaining life verify accepts: 96 hours, or
  // 345600 seconds, passes and 345601 does not. A start equal to kNow is accepted, an end equal to
  // kNow is refused.
  CertificateOptions tls{
      .commonName = "TLS", .notBefore = kNow - 3600, .notAfter = kNow + 48 * 3600, .serial = 200};
  bool tlsSelfSigned = true;  // else issued by the root

  // With `wrong`, the altered nonce is both sent and signed, so the reply agrees with itself and
  // only differs from the challenge. With `absent` and `varint`, the signature covers no nonce.
  enum class Nonce { matching, absent, wrong, varint } nonce = Nonce::matching;
  // 1 announces SHA-256 and 0 SHA-1; empty leaves the field out, which verify reads as SHA-1.
  std::optional<std::uint64_t> hash = 1;
  std::optional<bool> signWithSha256;  // default: as the hash field says
  bool signOtherTlsCertificate = false;
  bool corruptSignature = false;
  // Only a starting point: verifyScenario overwrites its hash algorithm with `hash` in every case,
  // so setting that here has no effect.
  testing::AuthReplyFields reply;  // signature algorithm, error field, extra fields
  bool omitSignature = false;
  bool omitDevice = false;
  bool publicRoots = false;
  bool repeatAnIntermediate = false;
  // Replaces the whole envelope; gets the normal one.
  std::function<Bytes(const Bytes&)> envelope;

  static CertificateOptions intermediate(int index) {
    return {.commonName = "Intermediate " + std::to_string(index),
            .notBefore = utcSeconds(2012, 1, 1),
            .notAfter = utcSeconds(2049, 12, 31),
            .serial = static_cast<std::uint64_t>(10 + index),
            .ca = true,
            .keyUsage = KU_KEY_CERT_SIGN | KU_CRL_SIGN};
  }
};

struct Outcome {
  std::variant<bool, CastError> result;
};

// Builds the device and its reply from the scenario, then has a CastAuth judge it. The CastAuth
// must exist before the signature is made, since the signature covers its nonce.
Outcome verifyScenario(const Scenario& s) {
  auto root = TestCertificate::issue(s.root, TestKey::rsa(0));
  std::vector<TestCertificate> chain;
  // `issuer` points into this vector, so it must not reallocate while the loop adds to it.
  chain.reserve(s.intermediates.size());
  const TestCertificate* issuer = &root;
  for (std::size_t i = 0; i < s.intermediates.size(); ++i) {
    chain.push_back(TestCertificate::issue(s.intermediates[i], TestKey::rsa(10 + static_cast<int>(i)), issuer));
    issuer = &chain.back();
  }
  auto device = TestCertificate::issue(s.device, s.ecDevice ? TestKey::ec(0) : TestKey::rsa(2), issuer);
  auto tls = TestCertificate::issue(s.tls, TestKey::rsa(3), s.tlsSelfSigned ? nullptr : &root);

  CastAuth auth = s.publicRoots ? CastAuth() : authTrusting(root);
  Bytes nonce = auth.nonce();
  if (s.nonce == Scenario::Nonce::wrong) nonce[15] ^= 0x80;
  const bool hasNonce = s.nonce == Scenario::Nonce::matching || s.nonce == Scenario::Nonce::wrong;

  // The other certificate has the same fields but another key. It is only signed over; verify
  // still receives the one from `tls`, so the signature doesn't match the connection.
  const Bytes signedTls =
      s.signOtherTlsCertificate ? TestCertificate::issue(s.tls, TestKey::rsa(4)).der() : tls.der();
  // An empty `hash` compares unequal to 1, so a reply without the field is signed with SHA-1, as
  // verify expects.
  Bytes signature = testing::signAuthPayload(device.key(), s.signWithSha256.value_or(s.hash == 1),
                                             hasNonce ? nonce : Bytes{}, signedTls);
  if (s.corruptSignature) signature[signature.size() / 2] ^= 1;

  testing::AuthReplyFields fields = s.reply;
  if (!s.omitSignature) fields.signature = signature;
  if (!s.omitDevice) fields.deviceCertificate = device.der();
  // Sent from the device's issuer up towards the root, the reverse of the order they were issued
  // in.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) fields.intermediates.push_back(it->der());
  if (s.repeatAnIntermediate) fields.intermediates.push_back(chain.front().der());
  if (hasNonce) fields.nonce = nonce;
  // Field 5 is the nonce's own number, here with the wrong wire type.
  if (s.nonce == Scenario::Nonce::varint) {
    Bytes varintNonce = CastWire::integer(5, 1);
    fields.extraResponseFields.insert(fields.extraResponseFields.begin(), varintNonce.begin(), varintNonce.end());
  }
  fields.hashAlgorithm = s.hash;
  Bytes reply = testing::authReply(fields);
  if (s.envelope) reply = s.envelope(reply);
  // Only CastError counts as a refusal. Any other exception leaves this function and fails the
  // test.
  try {
    return {auth.verify(reply, tls.der())};
  } catch (const CastError& error) {
    return {error};
  }
}

struct VerifyCase {
  const char* name;
  std::function<void(Scenario&)> change;
  std::variant<bool, CastError> expected;  // the compatibility flag, or the refusal
};

const CastError kRefusedByTv("La TV a refusé l’authentification");
const CastError kUnverified("Impossible de vérifier l’identité de cette Chromecast");
// Refused wherever it appears in the chain: device, intermediate or root. The match is on the
// whole identifier, so a longer one that starts with it is accepted.
const std::string kAudioOnly = "1.3.6.1.4.1.11129.2.5.2";

// Each change is applied to a fresh default Scenario, which verifies with the flag false. Expected
// true means accepted as legacy.
std::vector<VerifyCase> verifyCases() {
  using N = Scenario::Nonce;
  return {
      {"SHA-256 with the nonce", [](Scenario&) {}, false},
      {"SHA-256 with the nonce needs neither the date nor the self-signed rule",
       [](Scenario& s) {
         s.device.notBefore = utcSeconds(2024, 1, 1);
         s.tlsSelfSigned = false;
       },
       false},
      {"no hash field means SHA-1: legacy", [](Scenario& s) { s.hash.reset(); }, true},
      {"SHA-1 with a device started 2017-12-31 23:59:59",
       [](Scenario& s) {
         // The limit is the first second of 2018: a device certificate started one second earlier
         // passes with SHA-1, one started on it does not.
         s.hash = 0;
         s.device.notBefore = utcSeconds(2017, 12, 31, 23, 59, 59);
       },
       true},
      {"SHA-1 with a device started 2018-01-01 00:00:00",
       [](Scenario& s) {
         s.hash = 0;
         s.device.notBefore = utcSeconds(2018, 1, 1);
       },
       kUnverified},
      {"SHA-1 with the nonce accepts a TLS certificate that is not self-signed",
       [](Scenario& s) {
         s.hash = 0;
         s.tlsSelfSigned = false;
       },
       true},
      {"no nonce, self-signed TLS certificate", [](Scenario& s) { s.nonce = N::absent; }, true},
      {"no nonce, TLS certificate issued by a CA",
       [](Scenario& s) {
         // The hash stays SHA-256 here: a missing nonce alone is enough to bring in the
         // self-signed rule and the 2018 limit.
         s.nonce = N::absent;
         s.tlsSelfSigned = false;
       },
       kUnverified},
      {"no nonce, device started 2018-01-01",
       [](Scenario& s) {
         s.nonce = N::absent;
         s.device.notBefore = utcSeconds(2018, 1, 1);
       },
       kUnverified},
      {"a nonce given as a varint counts as no nonce", [](Scenario& s) { s.nonce = N::varint; }, true},
      {"a hash field carrying bytes means SHA-1",
       [](Scenario& s) {
         s.hash.reset();
         s.reply.extraResponseFields = CastWire::bytes(6, Bytes{0x01});
       },
       true},
      {"TLS certificate ending exactly 96 hours from now",
       [](Scenario& s) { s.tls.notAfter = kNow + 345600; }, false},
      {"TLS certificate ending one second later",
       [](Scenario& s) { s.tls.notAfter = kNow + 345601; }, kUnverified},
      {"TLS certificate ending exactly now", [](Scenario& s) { s.tls.notAfter = kNow; }, kUnverified},
      {"TLS certificate starting exactly now", [](Scenario& s) { s.tls.notBefore = kNow; }, false},
      {"TLS certificate starting one second from now",
       [](Scenario& s) { s.tls.notBefore = kNow + 1; }, kUnverified},
      {"device certificate expired",
       [](Scenario& s) { s.device.notAfter = kNow - 1; }, kUnverified},
      {"device certificate valid at the time of the check only",
       [](Scenario& s) { s.device.notAfter = kNow + 3600; }, false},
      {"eight intermediates",
       [](Scenario& s) {
         s.intermediates.clear();
         for (int i = 0; i < 8; ++i) s.intermediates.push_back(Scenario::intermediate(i));
       },
       false},
      {"a ninth intermediate, even one the chain does not need",
       [](Scenario& s) {
         s.intermediates.clear();
         for (int i = 0; i < 8; ++i) s.intermediates.push_back(Scenario::intermediate(i));
         // The copy adds nothing to the chain, which the eight already complete, so the refusal
         // comes from the count of certificates sent.
         s.repeatAnIntermediate = true;
       },
       kUnverified},
      {"device key usage without digital signature",
       [](Scenario& s) { s.device.keyUsage = KU_KEY_ENCIPHERMENT; }, kUnverified},
      {"device without key usage", [](Scenario& s) { s.device.keyUsage.reset(); }, false},
      {"audio-only device", [](Scenario& s) { s.device.policies = {kAudioOnly}; }, kUnverified},
      {"audio-only intermediate",
       [](Scenario& s) { s.intermediates[0].policies = {"1.3.6.1.4.1.11129.2.5.1", kAudioOnly}; },
       kUnverified},
      {"audio-only root", [](Scenario& s) { s.root.policies = {kAudioOnly}; }, kUnverified},
      {"neighbouring policies are not audio-only",
       [](Scenario& s) { s.device.policies = {"1.3.6.1.4.1.11129.2.5.1", kAudioOnly + ".1"}; }, false},
      {"elliptic-curve device key", [](Scenario& s) { s.ecDevice = true; }, kUnverified},
      {"signature over another TLS certificate",
       [](Scenario& s) { s.signOtherTlsCertificate = true; }, kUnverified},
      {"altered signature", [](Scenario& s) { s.corruptSignature = true; }, kUnverified},
      {"SHA-1 signature where SHA-256 is announced",
       [](Scenario& s) { s.signWithSha256 = false; }, kUnverified},
      {"chain of another root than the trusted ones",
       [](Scenario& s) { s.publicRoots = true; }, kUnverified},
      {"error field beside a valid response",
       [](Scenario& s) { s.reply.errorField = true; }, kRefusedByTv},
      {"error field as a varint",
       [](Scenario& s) {
         // Puts an error field of value 0 ahead of the valid response: its presence is what
         // refuses, whatever its type or value.
         s.envelope = [](const Bytes& reply) {
           Bytes out = CastWire::integer(3, 0);
           out.insert(out.end(), reply.begin(), reply.end());
           return out;
         };
       },
       kRefusedByTv},
      {"wrong nonce", [](Scenario& s) { s.nonce = N::wrong; }, CastError("Nonce Cast incorrect")},
      {"signature algorithm 2",
       [](Scenario& s) { s.reply.signatureAlgorithm = 2; }, CastError("Signature Cast RSA PKCS#1 requise")},
      {"signature algorithm carrying bytes is disregarded",
       [](Scenario& s) {
         // The real field is dropped so that field 4 appears only with the wrong wire type; verify
         // then treats the algorithm as not given, which it accepts.
         s.reply.signatureAlgorithm.reset();
         s.reply.extraResponseFields = CastWire::bytes(4, Bytes{0x02});
       },
       false},
      {"hash algorithm 2", [](Scenario& s) { s.hash = 2; }, CastError("Algorithme de signature Cast inconnu")},
      {"no signature", [](Scenario& s) { s.omitSignature = true; },
       CastError("Authentification Cast incomplète")},
      {"no device certificate", [](Scenario& s) { s.omitDevice = true; },
       CastError("Authentification Cast incomplète")},
      {"intermediate given as a varint",
       [](Scenario& s) { s.reply.extraResponseFields = CastWire::integer(3, 7); },
       CastError("Certificat Cast invalide")},
      {"repeated nonce",
       [](Scenario& s) { s.reply.extraResponseFields = CastWire::bytes(5, Bytes(16, 0)); },
       CastError("Champ Cast dupliqué")},
      {"repeated hash algorithm",
       [](Scenario& s) { s.reply.extraResponseFields = CastWire::integer(6, 1); },
       CastError("Champ Cast dupliqué")},
      {"no response",
       [](Scenario& s) { s.envelope = [](const Bytes&) { return CastWire::integer(4, 1); }; },
       CastError("Authentification Cast absente")},
      {"response given as a varint",
       [](Scenario& s) { s.envelope = [](const Bytes&) { return CastWire::integer(2, 1); }; },
       CastError("Authentification Cast absente")},
      {"truncated reply",
       [](Scenario& s) { s.envelope = [](const Bytes& reply) { return Bytes(reply.begin(), reply.end() - 1); }; },
       CastError("Protobuf tronqué")},
  };
}

// Turns both kinds of result into text, so that a mismatch prints readable words. Two errors are
// equal here when their messages are.
std::string describe(const std::variant<bool, CastError>& result) {
  if (const bool* flag = std::get_if<bool>(&result)) return *flag ? "verified, legacy" : "verified";
  return "refused: " + std::get<CastError>(result).message;
}

TEST(CastAuth, VerifiesRepliesAsTheirCaseRequires) {
  for (const auto& test : verifyCases()) {
    SCOPED_TRACE(test.name);
    Scenario scenario;
    test.change(scenario);
    EXPECT_EQ(describe(verifyScenario(scenario).result), describe(test.expected));
  }
}

// Texts shown through L() can be translated; the others are stored as written.
TEST(CastAuth, RefusalsGoThroughTheStringsTableAsListed) {
  // The refusals expected to come back translated. The other five must keep their French text even
  // though the table below offers a translation for them too.
  const std::set<std::string> throughL = {"La TV a refusé l’authentification",
                                          "Authentification Cast incomplète",
                                          "Impossible de vérifier l’identité de cette Chromecast",
                                          "Protobuf tronqué", "Champ Cast dupliqué"};
  std::vector<std::pair<std::string, std::string>> table;
  std::set<std::string> seen;
  for (const auto& test : verifyCases()) {
    if (const auto* error = std::get_if<CastError>(&test.expected)) {
      // Several cases share a message; only its first appearance adds a row.
      if (seen.insert(error->message).second) table.emplace_back(error->message, "[en] " + error->message);
    }
  }
  ASSERT_EQ(seen.size(), 10u);
  // From here to the reset below, the table applies to the whole process, so the loop must not
  // leave the test early: it uses EXPECT, not ASSERT.
  setStringsTableForTesting(table);
  for (const auto& test : verifyCases()) {
    const auto* error = std::get_if<CastError>(&test.expected);
    if (!error) continue;
    SCOPED_TRACE(test.name);
    Scenario scenario;
    test.change(scenario);
    const std::string expected = throughL.count(error->message) ? "[en] " + error->message : error->message;
    EXPECT_EQ(describe(verifyScenario(scenario).result), describe(CastError(expected)));
  }
  // Without this, later tests that compare French messages would get the "[en] " texts.
  setStringsTableForTesting({});
}

// Replies a receiver could send after any corruption: each is either
// verified or refused with a CastError, never anything else.
TEST(CastAuth, MutatedRepliesAreRefusedCleanly) {
  TestDeviceIdentity tv(kNow);
  // One CastAuth serves all the rounds, because the valid reply answers its nonce alone; a new one
  // would refuse even an undamaged reply.
  CastAuth auth = authTrusting(tv.root);
  const Bytes valid = *tv.answer(auth.challenge());
  // The fixed seed repeats the same edits from run to run, so a failure can be reproduced.
  std::mt19937 random(20261216);
  // Gives 0 to bound - 1. A bound of 0 would wrap around, so the edit loop stops once a truncation
  // has emptied the reply.
  auto pick = [&](std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random); };
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes reply = valid;
    for (std::size_t edits = 1 + pick(4); edits > 0 && !reply.empty(); --edits) {
      switch (pick(4)) {
        case 0:
          // The mask is 1 to 255, never 0, so the byte does change.
          reply[pick(reply.size())] ^= static_cast<std::uint8_t>(1 + pick(255));
          break;
        case 1:
          reply.resize(pick(reply.size()));
          break;
        case 2:
          reply.insert(reply.begin() + static_cast<long>(pick(reply.size() + 1)),
                       static_cast<std::uint8_t>(pick(256)));
          break;
        default: {
          std::size_t from = pick(reply.size());
          std::size_t length = pick(reply.size() - from) + 1;
          // Copied out first: a vector can't insert a range of its own elements.
          Bytes slice(reply.begin() + static_cast<long>(from), reply.begin() + static_cast<long>(from + length));
          reply.insert(reply.begin() + static_cast<long>(pick(reply.size() + 1)), slice.begin(), slice.end());
        }
      }
    }
    try {
      auth.verify(reply, tv.tls.der());
    } catch (const CastError&) {
      ++refused;
    }
  }
  // At most 99 of the 3000 may still verify, since some edits can cancel out or leave the reply's
  // meaning intact.
  EXPECT_GT(refused, 2900);
}

}  // namespace
}  // namespace pelorin
