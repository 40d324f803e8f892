/*
 * Builds the challenge of one connection and checks the receiver's answer in two stages. The reply
 * is first taken apart field by field, and a missing or unusable required part throws a CastError;
 * what remains goes to verifyAuthReplyAt with the trust roots, the clock and the TLS leaf
 * certificate. The nonce ties both halves together: it is drawn in the constructor, sent by
 * challenge and compared in verify, so the same object must serve both.
 */
#include "cast/cast_auth.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "cast/auth_verification.h"
#include "cast/cast_error.h"
#include "cast/cast_trust_roots.h"
#include "cast/cast_wire.h"
#include "base/localized.h"

namespace pelorin {
namespace {

// DeviceAuthMessage: 1 AuthChallenge, 2 AuthResponse, 3 AuthError.
constexpr std::uint64_t kChallengeField = 1;
constexpr std::uint64_t kResponseField = 2;
constexpr std::uint64_t kErrorField = 3;
// AuthChallenge and AuthResponse.
constexpr std::uint64_t kChallengeSignatureAlgorithm = 1;
constexpr std::uint64_t kChallengeNonce = 2;
constexpr std::uint64_t kChallengeHashAlgorithm = 3;
constexpr std::uint64_t kSignature = 1;
constexpr std::uint64_t kDeviceCertificate = 2;
constexpr std::uint64_t kIntermediate = 3;
constexpr std::uint64_t kSignatureAlgorithm = 4;
constexpr std::uint64_t kSenderNonce = 5;
constexpr std::uint64_t kHashAlgorithm = 6;
constexpr std::uint64_t kRsaPkcs1 = 1;
constexpr std::uint64_t kSha256 = 1;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

CastAuth::CastAuth()
    : CastAuth(CastTrustRoots::certificates(), [] { return static_cast<std::int64_t>(std::time(nullptr)); }) {}

CastAuth::CastAuth(std::vector<Bytes> trustRoots, Clock now)
    : nonce_(kAuthNonceSize), trustRoots_(std::move(trustRoots)), now_(std::move(now)) {
  // RAND_bytes returns 1 on success. Throwing otherwise means no object exists whose nonce is
  // still the zeros it was sized with.
  if (RAND_bytes(nonce_.data(), static_cast<int>(nonce_.size())) != 1) {
    throw CastError(L("Aléa sécurisé indisponible"));
  }
}

Bytes CastAuth::challenge() const {
  // The inner message is encoded first, because it goes into the outer one as a single bytes
  // field. Repeated calls give the same challenge, as the nonce stays fixed.
  Bytes challenge = concat({CastWire::integer(kChallengeSignatureAlgorithm, kRsaPkcs1),
                            CastWire::bytes(kChallengeNonce, std::span<const std::uint8_t>(nonce_)),
                            CastWire::integer(kChallengeHashAlgorithm, kSha256)});
  return CastWire::bytes(kChallengeField, std::span<const std::uint8_t>(challenge));
}

bool CastAuth::verify(std::span<const std::uint8_t> reply, const Bytes& tlsCertificate,
                      std::string* deviceKey) const {
  const auto envelope = CastWire::fields(reply);
  // An error field is looked for first, so that a refusal by the TV gets its own text;
  // CastChannel::receivedAuthReply recognises that text and passes it on unchanged.
  if (std::any_of(envelope.begin(), envelope.end(), [](const auto& f) { return f.number == kErrorField; })) {
    throw CastError(L("La TV a refusé l’authentification"));
  }
  const auto response = CastWire::single(envelope, kResponseField);
  if (!response || !response->bytes) throw CastError("Authentification Cast absente");
  const auto fields = CastWire::fields(*response->bytes);

  const auto senderNonce = CastWire::single(fields, kSenderNonce);
  const bool hasNonce = senderNonce && senderNonce->bytes;
  // A nonce that is present must be ours; a reply without one goes on, and verifyAuthReplyAt then
  // gets an empty nonce.
  if (hasNonce && *senderNonce->bytes != nonce_) throw CastError("Nonce Cast incorrect");

  const auto signatureAlgorithm = CastWire::single(fields, kSignatureAlgorithm);
  // Only a differing value is refused: a reply that leaves the algorithm out goes on.
  if (signatureAlgorithm && signatureAlgorithm->integer && *signatureAlgorithm->integer != kRsaPkcs1) {
    throw CastError("Signature Cast RSA PKCS#1 requise");
  }

  const auto hashField = CastWire::single(fields, kHashAlgorithm);
  // A missing hash field counts as 0. Values above kSha256 are refused next, so the later cast to
  // 32 bits loses nothing.
  const std::uint64_t hashAlgorithm = hashField && hashField->integer ? *hashField->integer : 0;
  if (hashAlgorithm > kSha256) throw CastError("Algorithme de signature Cast inconnu");

  const auto device = CastWire::single(fields, kDeviceCertificate);
  if (!device || !device->bytes) throw CastError(L("Authentification Cast incomplète"));
  const auto signature = CastWire::single(fields, kSignature);
  if (!signature || !signature->bytes) throw CastError(L("Authentification Cast incomplète"));

  std::vector<Bytes> intermediates;
  // This field may repeat, so its entries are gathered in the order sent; one entry without bytes
  // rejects the whole reply.
  for (const auto& field : fields) {
    if (field.number != kIntermediate) continue;
    if (!field.bytes) throw CastError("Certificat Cast invalide");
    intermediates.push_back(*field.bytes);
  }

  // The conditional yields a temporary copy in both cases, and binding it to the reference keeps
  // it alive for the call below, which uses its pointer.
  const Bytes& nonce = hasNonce ? nonce_ : Bytes{};
  const Bytes packedIntermediates = packed(intermediates);
  const Bytes packedRoots = packed(trustRoots_);
  bool compatibility = false;
  if (!verifyAuthReplyAt(now_(), device->bytes->data(), device->bytes->size(), packedIntermediates.data(),
                         packedIntermediates.size(), packedRoots.data(), packedRoots.size(),
                         signature->bytes->data(), signature->bytes->size(), nonce.data(), nonce.size(),
                         static_cast<std::uint32_t>(hashAlgorithm), tlsCertificate.data(),
                         tlsCertificate.size(), &compatibility)) {
    throw CastError(L("Impossible de vérifier l’identité de cette Chromecast"));
  }
  // Written only after the check has passed, so the caller's string is untouched when verify
  // throws.
  if (deviceKey) *deviceKey = deviceKeyOf(*device->bytes);
  return compatibility;
}

std::string CastAuth::deviceKeyOf(const Bytes& certificate) {
  const unsigned char* cursor = certificate.data();
  std::unique_ptr<X509, decltype(&X509_free)> parsed(
      d2i_X509(nullptr, &cursor, static_cast<long>(certificate.size())), &X509_free);
  if (!parsed) return {};
  // The key, not the certificate: a TV keeps its key when its certificate
  // is renewed.
  unsigned char* der = nullptr;
  // With a null der, OpenSSL allocates the output buffer itself, so it has to be released with
  // OPENSSL_free after hashing.
  const int length = i2d_PUBKEY(X509_get0_pubkey(parsed.get()), &der);
  if (length <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(length), digest);
  OPENSSL_free(der);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // High half first: the byte 0xa7 becomes "a7", and the 32 bytes of the digest give 64
  // characters.
  for (unsigned char byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

Bytes CastAuth::packed(const std::vector<Bytes>& certificates) {
  Bytes out;
  for (const auto& certificate : certificates) {
    // A certificate of 300 bytes is preceded by 00 00 01 2c. An empty list gives empty output.
    const auto size = static_cast<std::uint32_t>(certificate.size());
    out.push_back(static_cast<std::uint8_t>(size >> 24));
    out.push_back(static_cast<std::uint8_t>(size >> 16));
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
    out.insert(out.end(), certificate.begin(), certificate.end());
  }
  return out;
}

}  // namespace pelorin
