/*
 * Decides whether a device's signed reply comes from the key of a certificate that chains to the
 * given roots, and whether it covers the TLS certificate in use. The C entry point supplies the
 * current time to verifyAuthReplyAt, which turns exceptions into false and clears OpenSSL's error
 * queue after VerifyReply. VerifyReply parses the inputs, checks the TLS dates, the device chain
 * and the key usage, applies extra rules to legacy replies, and checks the signature last.
 * Certificates, stacks and contexts are held by unique_ptr, so early returns free them.
 */
#include "cast/pn_verify_auth_reply.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "cast/auth_verification.h"

namespace pelorin {
namespace {

constexpr std::size_t kMaxCertificateSize = 65536;
constexpr int kMaxPackedEntries = 8;
constexpr int kMaxChainDepth = 8;
// The TLS certificate of a genuine device is renewed often; a long-lived one
// could have been lifted from a device and replayed.
constexpr std::int64_t kMaxTlsLifetimeLeft = 96 * 3600;
// Devices authenticating the old way (SHA-1 or no nonce) must predate 2018:
// 2017-12-31 23:59:59 UTC.
constexpr std::int64_t kLegacyDeviceStartLimit = 1514764799;
constexpr const char* kAudioOnlyPolicy = "1.3.6.1.4.1.11129.2.5.2";

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
// Frees the certificates along with the stack, so a pushed certificate must have no other owner
// left.
struct StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using CertificatePtr = std::unique_ptr<X509, X509Free>;
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, StoreContextFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using DigestPtr = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// One DER certificate that fills exactly `length` bytes, else null.
CertificatePtr parseCertificate(const std::uint8_t* der, std::size_t length) {
  if (der == nullptr || length == 0 || length > kMaxCertificateSize) return nullptr;
  // d2i_X509 moves cursor past what it read and ignores the rest; the comparison below refuses
  // trailing bytes. VerifyReply relies on this, since it reads dates from the parsed TLS
  // certificate but hashes the raw bytes.
  const unsigned char* cursor = der;
  CertificatePtr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(length)));
  if (!certificate || static_cast<std::size_t>(cursor - der) != length) return nullptr;
  return certificate;
}

// Reads a packed certificate list into `stack`.
bool Append(const std::uint8_t* blob, std::size_t length, STACK_OF(X509) * stack) {
  // An empty list is valid here, even with a null pointer, because a reply may need no
  // intermediates. VerifyReply refuses an empty root list itself.
  if (length == 0) return true;
  if (blob == nullptr) return false;
  std::size_t position = 0;
  int entries = 0;
  // size is checked against the remaining length before position advances, so this subtraction
  // cannot wrap. With length 1004, a prefix of 00 00 03 E8 asks for 1000 bytes, which fit exactly
  // and end the loop at 1004.
  while (length - position >= 4) {
    if (++entries > kMaxPackedEntries) return false;
    const std::uint8_t* header = blob + position;
    std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                       (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    position += 4;
    if (size == 0 || size > length - position || size > kMaxCertificateSize) return false;
    CertificatePtr certificate = parseCertificate(blob + position, size);
    if (!certificate || sk_X509_push(stack, certificate.get()) == 0) return false;
    certificate.release();  // the stack owns it now
    position += size;
  }
  return position == length;  // 1 to 3 stray bytes refuse the list
}

bool AudioOnly(X509* certificate) {
  // X509_get_ext_d2i sets this to -1 when the extension is absent, -2 when it is repeated, and 0
  // or 1 when it was found, even if decoding then failed.
  int critical = -1;
  auto* policies = static_cast<CERTIFICATEPOLICIES*>(
      X509_get_ext_d2i(certificate, NID_certificate_policies, &critical, nullptr));
  // A policies extension that is there but cannot be read (or is repeated)
  // might hide the audio-only mark: count it as audio-only.
  if (policies == nullptr) return critical != -1;
  bool audioOnly = false;
  for (int i = 0; i < sk_POLICYINFO_num(policies); ++i) {
    char text[100];
    const POLICYINFO* policy = sk_POLICYINFO_value(policies, i);
    // The last argument forces dotted digits, so the comparison does not depend on whether OpenSSL
    // knows a name for the policy. An identifier too long for text is cut off and cannot match the
    // 23 characters looked for.
    if (OBJ_obj2txt(text, sizeof text, policy->policyid, 1) > 0 &&
        std::strcmp(text, kAudioOnlyPolicy) == 0) {
      audioOnly = true;
    }
  }
  CERTIFICATEPOLICIES_free(policies);
  return audioOnly;
}

// X509_cmp_time counts an equal time as earlier and gives 0 when unreadable.
bool atOrBefore(const ASN1_TIME* time, std::int64_t reference) {
  std::time_t t = static_cast<std::time_t>(reference);
  return time != nullptr && X509_cmp_time(time, &t) == -1;
}
// A time equal to reference is not after it, so a certificate counts as expired in its notAfter
// second. An unreadable time makes both this and atOrBefore false, so neither can replace the
// other by negation.
bool after(const ASN1_TIME* time, std::int64_t reference) {
  std::time_t t = static_cast<std::time_t>(reference);
  return time != nullptr && X509_cmp_time(time, &t) == 1;
}

bool hasDigitalSignatureUsage(X509* certificate) {
  int critical = -1;
  auto* usage =
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(certificate, NID_key_usage, &critical, nullptr));
  if (usage == nullptr) return critical == -1;  // absent passes; unreadable does not
  bool digitalSignature = ASN1_BIT_STRING_get_bit(usage, 0) == 1;
  ASN1_BIT_STRING_free(usage);
  return digitalSignature;
}

// Tests the signature with the certificate's own key and does not compare issuer and subject
// names. A pass shows that the holder of the TLS private key issued the certificate.
bool isSelfSigned(X509* certificate) {
  KeyPtr key(X509_get_pubkey(certificate));
  return key && X509_verify(certificate, key.get()) == 1;
}

bool chainVerifies(std::int64_t now, X509* device, STACK_OF(X509) * untrusted, STACK_OF(X509) * roots) {
  StorePtr store(X509_STORE_new());
  if (!store) return false;
  // Only these roots are trust anchors: no system certificates are loaded into the store.
  // X509_STORE_add_cert takes its own reference, so the caller's stack still frees its
  // certificates.
  for (int i = 0; i < sk_X509_num(roots); ++i) {
    if (X509_STORE_add_cert(store.get(), sk_X509_value(roots, i)) != 1) return false;
  }
  StoreContextPtr context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), device, untrusted) != 1) return false;
  X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_depth(parameters, kMaxChainDepth);
  // Without this OpenSSL would use the system clock, and the chain could be judged at another
  // moment than the TLS dates.
  X509_VERIFY_PARAM_set_time(parameters, static_cast<std::time_t>(now));
  if (X509_verify_cert(context.get()) != 1) return false;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  if (chain == nullptr) return false;
  // Runs over the chain that OpenSSL built, device and root included. An intermediate that was
  // sent but not used has no say.
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    if (AudioOnly(sk_X509_value(chain, i))) return false;  // audio-only devices are refused
  }
  return true;
}

bool signatureVerifies(X509* device, bool sha256, const std::uint8_t* nonce, std::size_t nonceLength,
                       const std::uint8_t* signature, std::size_t signatureLength,
                       const std::uint8_t* tls, std::size_t tlsLength) {
  KeyPtr key(X509_get_pubkey(device));
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_RSA) return false;
  DigestPtr digest(EVP_MD_CTX_new());
  if (!digest ||
      EVP_DigestVerifyInit(digest.get(), nullptr, sha256 ? EVP_sha256() : EVP_sha1(), nullptr,
                           key.get()) != 1) {
    return false;
  }
  // The signed data is the nonce directly followed by the TLS certificate's DER, so the order of
  // the two updates matters.
  if (nonceLength > 0 && EVP_DigestVerifyUpdate(digest.get(), nonce, nonceLength) != 1) return false;
  if (EVP_DigestVerifyUpdate(digest.get(), tls, tlsLength) != 1) return false;
  // A mismatch gives 0 and other errors can be negative, so only 1 counts as a pass.
  return EVP_DigestVerifyFinal(digest.get(), signature, signatureLength) == 1;
}

bool VerifyReply(std::int64_t now, const std::uint8_t* deviceDer, std::size_t deviceLength,
                 const std::uint8_t* intermediates, std::size_t intermediatesLength,
                 const std::uint8_t* roots, std::size_t rootsLength, const std::uint8_t* signature,
                 std::size_t signatureLength, const std::uint8_t* nonce, std::size_t nonceLength,
                 bool sha256, const std::uint8_t* tlsDer, std::size_t tlsLength, bool* compatibility) {
  if (nonceLength != 0 && nonceLength != kAuthNonceSize) return false;
  if (nonceLength == kAuthNonceSize && nonce == nullptr) return false;
  if (signature == nullptr || signatureLength == 0) return false;

  CertificatePtr device = parseCertificate(deviceDer, deviceLength);
  CertificatePtr tls = parseCertificate(tlsDer, tlsLength);
  if (!device || !tls) return false;

  StackPtr untrusted(sk_X509_new_null());
  StackPtr rootList(sk_X509_new_null());
  if (!untrusted || !rootList) return false;
  if (!Append(intermediates, intermediatesLength, untrusted.get())) return false;
  if (!Append(roots, rootsLength, rootList.get()) || sk_X509_num(rootList.get()) == 0) return false;

  // The certificate must be valid now and expire within 96 * 3600 = 345600 seconds. With now =
  // 1000000, a notAfter of 1345600 passes, 1345601 is too far off and 1000000 has already expired.
  if (!atOrBefore(X509_get0_notBefore(tls.get()), now) || !after(X509_get0_notAfter(tls.get()), now) ||
      !atOrBefore(X509_get0_notAfter(tls.get()), now + kMaxTlsLifetimeLeft)) {
    return false;
  }

  if (!chainVerifies(now, device.get(), untrusted.get(), rootList.get())) return false;
  if (!hasDigitalSignatureUsage(device.get())) return false;

  // Either condition alone makes the reply legacy: SHA-1 with a nonce must meet the date limit but
  // not the self-signed rule.
  const bool legacy = nonceLength == 0 || !sha256;
  if (legacy) {
    if (!atOrBefore(X509_get0_notBefore(device.get()), kLegacyDeviceStartLimit)) return false;
    // Without a nonce only the TLS certificate is signed; it must at least be the device's own.
    if (nonceLength == 0 && !isSelfSigned(tls.get())) return false;
  }

  if (!signatureVerifies(device.get(), sha256, nonce, nonceLength, signature, signatureLength, tlsDer,
                         tlsLength)) {
    return false;
  }
  // Written only after the checks above have passed, so a refusal leaves the false that
  // verifyAuthReplyAt stored.
  if (compatibility != nullptr) *compatibility = legacy;
  return true;
}

}  // namespace

bool verifyAuthReplyAt(std::int64_t now, const std::uint8_t* deviceCertificate,
                       std::size_t deviceCertificateLength, const std::uint8_t* intermediates,
                       std::size_t intermediatesLength, const std::uint8_t* roots, std::size_t rootsLength,
                       const std::uint8_t* signature, std::size_t signatureLength, const std::uint8_t* nonce,
                       std::size_t nonceLength, std::uint32_t hashAlgorithm,
                       const std::uint8_t* tlsCertificate, std::size_t tlsCertificateLength,
                       bool* compatibility) noexcept {
  if (compatibility != nullptr) *compatibility = false;
  if (hashAlgorithm > 1) return false;
  bool verified = false;
  try {
    verified = VerifyReply(now, deviceCertificate, deviceCertificateLength, intermediates,
                           intermediatesLength, roots, rootsLength, signature, signatureLength, nonce,
                           nonceLength, hashAlgorithm == 1, tlsCertificate, tlsCertificateLength,
                           compatibility);
  } catch (...) {
    verified = false;
  }
  // Leave nothing on this thread's OpenSSL error queue: a TLS call made
  // afterwards on the same thread would read it as its own failure.
  ERR_clear_error();
  return verified;
}

}  // namespace pelorin

extern "C" bool pn_verify_auth_reply(const uint8_t* device_certificate, size_t device_certificate_length,
                                     const uint8_t* intermediates, size_t intermediates_length,
                                     const uint8_t* roots, size_t roots_length, const uint8_t* signature,
                                     size_t signature_length, const uint8_t* nonce, size_t nonce_length,
                                     uint32_t hash_algorithm, const uint8_t* tls_certificate,
                                     size_t tls_certificate_length, bool* compatibility) {
  // Only this wrapper reads the clock; the checks behind it take the time as a number, which makes
  // their outcome repeatable for a given moment.
  return pelorin::verifyAuthReplyAt(static_cast<std::int64_t>(std::time(nullptr)), device_certificate,
                                    device_certificate_length, intermediates, intermediates_length, roots,
                                    roots_length, signature, signature_length, nonce, nonce_length,
                                    hash_algorithm, tls_certificate, tls_certificate_length, compatibility);
}
