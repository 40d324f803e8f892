#pragma once
// A small certificate authority made at test time, and Cast device-auth
// replies signed with its keys, for tests of device authentication and for a
// fake Cast receiver.
//
//   TestDeviceIdentity tv(now);                   // root → intermediate → device, TLS certificate
//   SSL_CTX_use_certificate(ctx, tv.tls.x509());  // what the receiver presents
//   SSL_CTX_use_PrivateKey(ctx, tv.tls.key().get());
//   Bytes reply = tv.answer(challengeBytes);      // binary payload of the device-auth reply
//   CastAuth auth({tv.root.der()}, [=] { return now; });
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace pelorin::testing {

// Seconds since 1970 (UTC) for a calendar date, for certificate dates.
std::int64_t utcSeconds(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// A key pair. Keys are slow to make, so each slot is made once per process
// and shared; use different slots where certificates need different keys.
class TestKey {
 public:
  static TestKey rsa(int slot = 0);  // RSA 2048, exponent 65537
  static TestKey ec(int slot = 0);   // P-256

  EVP_PKEY* get() const { return key_.get(); }

 private:
  explicit TestKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

struct CertificateOptions {
  std::string commonName = "Pelorin test";
  std::int64_t notBefore = 0;  // seconds since 1970
  std::int64_t notAfter = 0;
  std::uint64_t serial = 1;
  bool ca = false;
  std::optional<int> pathLength;
  // Key-usage bits (KU_DIGITAL_SIGNATURE, KU_KEY_CERT_SIGN…); absent: no extension.
  std::optional<std::uint32_t> keyUsage;
  // Certificate-policy identifiers in dotted form; empty: no extension.
  std::vector<std::string> policies;
  bool sha1Signature = false;  // the issuer signs with SHA-1 instead of SHA-256
};

class TestCertificate {
 public:
  // Self-signed when `issuer` is null. Throws std::runtime_error when OpenSSL fails.
  static TestCertificate issue(const CertificateOptions& options, const TestKey& key,
                               const TestCertificate* issuer = nullptr);

  const Bytes& der() const { return der_; }
  X509* x509() const { return certificate_.get(); }
  const TestKey& key() const { return key_; }

 private:
  TestCertificate(std::shared_ptr<X509> certificate, Bytes der, TestKey key)
      : certificate_(std::move(certificate)), der_(std::move(der)), key_(std::move(key)) {}
  std::shared_ptr<X509> certificate_;
  Bytes der_;
  TestKey key_;
};

// PKCS#1 v1.5 (RSA) or ECDSA signature by `key` over nonce followed by the
// TLS certificate's DER, with SHA-256 or SHA-1.
Bytes signAuthPayload(const TestKey& key, bool sha256, const Bytes& nonce, const Bytes& tlsCertificate);

// Fields of the AuthResponse a receiver sends; absent optionals are not written.
struct AuthReplyFields {
  std::optional<Bytes> signature;
  std::optional<Bytes> deviceCertificate;
  std::vector<Bytes> intermediates;
  std::optional<std::uint64_t> signatureAlgorithm = 1;
  std::optional<Bytes> nonce;
  std::optional<std::uint64_t> hashAlgorithm;
  bool errorField = false;    // the envelope also carries an AuthError
  Bytes extraResponseFields;  // raw protocol-buffer fields appended to the AuthResponse
};

// The DeviceAuthMessage bytes (binary payload of the receiver's reply).
Bytes authReply(const AuthReplyFields& fields);

// What a receiver reads from a challenge.
struct AuthChallenge {
  Bytes nonce;
  std::uint64_t hashAlgorithm = 0;
};
// Reads a DeviceAuthMessage carrying an AuthChallenge; nothing when malformed.
std::optional<AuthChallenge> parseChallenge(const Bytes& message);

// A genuine-looking device: root → intermediate → device certificate
// (RSA, digital signature, started 2016-01-01), and a self-signed TLS
// certificate valid from `now` − 1 h to `now` + 48 h.
struct TestDeviceIdentity {
  explicit TestDeviceIdentity(std::int64_t now);

  // Signs the challenge's nonce and the TLS certificate as a receiver does;
  // the reply echoes the nonce and the hash algorithm. Nothing when the
  // challenge cannot be read.
  std::optional<Bytes> answer(const Bytes& challenge) const;

  TestCertificate root;
  TestCertificate intermediate;
  TestCertificate device;
  TestCertificate tls;
};

}  // namespace pelorin::testing
