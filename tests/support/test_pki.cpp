/*
 * Issues X.509 certificates with OpenSSL and plays the device side of the authentication exchange.
 * A certificate is filled in, extended, signed and then encoded once, so its DER matches the
 * signed object. An answer runs from parsing the challenge, through signing its nonce together
 * with the TLS certificate, to writing the reply with a small protocol-buffer encoder. OpenSSL
 * failures surface as exceptions, while unreadable challenge bytes give an empty optional. Key
 * pairs live in a process-wide cache behind a mutex.
 */
#include "support/test_pki.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>

namespace pelorin::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The map is keyed by kind and slot, so RSA slot 0 and EC slot 0 are different keys. The lock is
// held during generation, which makes a second thread wait for the key instead of making another.
// If generation throws, the entry stays null and the next call tries again.
std::shared_ptr<EVP_PKEY> cachedKey(bool rsa, int slot) {
  static std::mutex mutex;
  static std::map<std::pair<bool, int>, std::shared_ptr<EVP_PKEY>> keys;
  std::lock_guard lock(mutex);
  auto& key = keys[{rsa, slot}];
  if (!key) {
    EVP_PKEY* made = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    check(made != nullptr, "key generation");
    key.reset(made, EVP_PKEY_free);
  }
  return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The value text may refer to these certificates: "hash" is computed from the subject's public
  // key and "keyid" is read from the issuer. Both must therefore be filled in far enough before
  // the call.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  // The certificate takes its own copy, so the extension is freed here either way, and before
  // check can throw.
  bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  check(added, "adding extension");
}

void addPolicies(X509* certificate, const std::vector<std::string>& identifiers) {
  std::unique_ptr<CERTIFICATEPOLICIES, decltype(&CERTIFICATEPOLICIES_free)> policies(
      sk_POLICYINFO_new_null(), CERTIFICATEPOLICIES_free);
  check(policies != nullptr, "policies");
  for (const auto& identifier : identifiers) {
    POLICYINFO* policy = POLICYINFO_new();
    check(policy != nullptr, "policy");
    // A new POLICYINFO already holds an object identifier, which is released before the pointer is
    // replaced.
    ASN1_OBJECT_free(policy->policyid);
    // The 1 accepts dotted numbers only, not OpenSSL's names for identifiers.
    policy->policyid = OBJ_txt2obj(identifier.c_str(), 1);
    // The stack owns the entry only after a successful push; until then a failure has to free it
    // here, before check throws.
    if (policy->policyid == nullptr || sk_POLICYINFO_push(policies.get(), policy) == 0) {
      POLICYINFO_free(policy);
      check(false, "policy identifier");
    }
  }
  check(X509_add1_ext_i2d(certificate, NID_certificate_policies, policies.get(), 0, X509V3_ADD_APPEND) == 1,
        "adding policies");
}

std::string keyUsageText(std::uint32_t bits) {
  static const std::pair<std::uint32_t, const char*> names[] = {
      {KU_DIGITAL_SIGNATURE, "digitalSignature"}, {KU_NON_REPUDIATION, "nonRepudiation"},
      {KU_KEY_ENCIPHERMENT, "keyEncipherment"},   {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
      {KU_KEY_AGREEMENT, "keyAgreement"},         {KU_KEY_CERT_SIGN, "keyCertSign"},
      {KU_CRL_SIGN, "cRLSign"}};
  // Builds OpenSSL's extension syntax: KU_KEY_CERT_SIGN | KU_CRL_SIGN becomes
  // "critical,keyCertSign,cRLSign".
  std::string text = "critical";
  for (const auto& [bit, name] : names) {
    if (bits & bit) text += std::string(",") + name;
  }
  return text;
}

Bytes derOf(X509* certificate) {
  int length = i2d_X509(certificate, nullptr);
  check(length > 0, "DER size");
  Bytes der(static_cast<std::size_t>(length));
  // i2d_X509 moves the pointer it is given past the written bytes, so it gets a separate cursor.
  // The first call, with null, only measures.
  unsigned char* cursor = der.data();
  check(i2d_X509(certificate, &cursor) == length, "DER encoding");
  return der;
}

// Protocol-buffer writing, just what the device-auth messages need.
void appendVarint(Bytes& out, std::uint64_t value) {
  // Seven bits go out at a time, lowest first, with the top bit set while more follow: 300 becomes
  // AC 02.
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}
void appendInteger(Bytes& out, std::uint64_t number, std::uint64_t value) {
  appendVarint(out, number << 3);
  appendVarint(out, value);
}
void appendBytes(Bytes& out, std::uint64_t number, const Bytes& data) {
  // The low three bits of a key are the wire type, 2 for length-prefixed data and 0 for a varint.
  // Field 2 with bytes gives 0x12, and field 4 with an integer gives 0x20.
  appendVarint(out, (number << 3) | 2);
  appendVarint(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

// Protocol-buffer reading: each field as (number, varint or bytes).
struct ReadField {
  std::uint64_t number;
  std::optional<std::uint64_t> integer;
  std::optional<Bytes> bytes;
};

std::optional<std::uint64_t> readVarint(const Bytes& in, std::size_t& position) {
  std::uint64_t value = 0;
  // Shifts 0 to 63 allow ten bytes, enough for 64 bits. Input that ends early, or a tenth byte
  // that still announces another, gives nothing, though position has moved on by then. AC 02 reads
  // back as 44 + (2 << 7) = 300.
  for (int shift = 0; shift < 64 && position < in.size(); shift += 7) {
    std::uint8_t byte = in[position++];
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if (!(byte & 0x80)) return value;
  }
  return std::nullopt;
}

std::optional<std::vector<ReadField>> readFields(const Bytes& in) {
  std::vector<ReadField> fields;
  std::size_t position = 0;
  while (position < in.size()) {
    auto key = readVarint(in, position);
    if (!key) return std::nullopt;
    ReadField field{*key >> 3, std::nullopt, std::nullopt};
    if ((*key & 7) == 0) {
      field.integer = readVarint(in, position);
      if (!field.integer) return std::nullopt;
    } else if ((*key & 7) == 2) {
      auto length = readVarint(in, position);
      // Comparing with the bytes left avoids adding a huge length to position, which could wrap
      // around and pass the test.
      if (!length || *length > in.size() - position) return std::nullopt;
      field.bytes = Bytes(in.begin() + static_cast<long>(position),
                          in.begin() + static_cast<long>(position + *length));
      position += *length;
    } else {
      // Other wire types fail the whole message rather than being skipped.
      return std::nullopt;
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

}  // namespace

std::int64_t utcSeconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm date{};
  date.tm_year = year - 1900;
  date.tm_mon = month - 1;
  date.tm_mday = day;
  date.tm_hour = hour;
  date.tm_min = minute;
  date.tm_sec = second;
  // timegm reads the fields as UTC whatever the local time zone, so the second of January 1970
  // gives 86400.
  return static_cast<std::int64_t>(timegm(&date));
}

TestKey TestKey::rsa(int slot) { return TestKey(cachedKey(true, slot)); }
TestKey TestKey::ec(int slot) { return TestKey(cachedKey(false, slot)); }

TestCertificate TestCertificate::issue(const CertificateOptions& options, const TestKey& key,
                                       const TestCertificate* issuer) {
  std::shared_ptr<X509> certificate(X509_new(), X509_free);
  check(certificate != nullptr, "X509_new");
  X509* x = certificate.get();
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(x, 2) == 1, "version");
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), options.serial) == 1, "serial");
  check(ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(options.notBefore)) != nullptr,
        "not before");
  check(ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(options.notAfter)) != nullptr,
        "not after");
  X509_NAME* name = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Pelorin tests"), -1, -1, 0) == 1,
        "organisation");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(options.commonName.c_str()), -1,
                                   -1, 0) == 1,
        "common name");
  // A self-signed certificate is its own signer, so its subject must be complete before the next
  // line copies it as the issuer name.
  X509* signer = issuer ? issuer->x509() : x;
  check(X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1, "issuer");
  check(X509_set_pubkey(x, key.get()) == 1, "public key");

  if (options.ca) {
    std::string constraints = "critical,CA:TRUE";
    // The path length is written only for a CA; a value of 0 gives "critical,CA:TRUE,pathlen:0".
    if (options.pathLength) constraints += ",pathlen:" + std::to_string(*options.pathLength);
    addExtension(x, signer, NID_basic_constraints, constraints);
  }
  if (options.keyUsage) addExtension(x, signer, NID_key_usage, keyUsageText(*options.keyUsage));
  if (!options.policies.empty()) addPolicies(x, options.policies);
  // Hashes the public key, so it has to follow X509_set_pubkey. An issued certificate then copies
  // its issuer's identifier, which is present because this line runs for every certificate made
  // here.
  addExtension(x, signer, NID_subject_key_identifier, "hash");
  if (issuer) addExtension(x, signer, NID_authority_key_identifier, "keyid:always");

  EVP_PKEY* signingKey = issuer ? issuer->key().get() : key.get();
  // The signature covers the names, dates, key and extensions, so any change to them belongs above
  // this line.
  check(X509_sign(x, signingKey, options.sha1Signature ? EVP_sha1() : EVP_sha256()) > 0, "signing");
  Bytes der = derOf(x);
  return TestCertificate(std::move(certificate), std::move(der), key);
}

Bytes signAuthPayload(const TestKey& key, bool sha256, const Bytes& nonce, const Bytes& tlsCertificate) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  check(context != nullptr, "digest context");
  check(EVP_DigestSignInit(context.get(), nullptr, sha256 ? EVP_sha256() : EVP_sha1(), nullptr,
                           key.get()) == 1,
        "sign init");
  Bytes payload = nonce;
  payload.insert(payload.end(), tlsCertificate.begin(), tlsCertificate.end());
  std::size_t length = 0;
  // With a null output this reports the largest possible size. An ECDSA signature can come out
  // shorter, which is why the buffer is cut to the real length after signing.
  check(EVP_DigestSign(context.get(), nullptr, &length, payload.data(), payload.size()) == 1, "sign size");
  Bytes signature(length);
  check(EVP_DigestSign(context.get(), signature.data(), &length, payload.data(), payload.size()) == 1,
        "sign");
  signature.resize(length);
  return signature;
}

Bytes authReply(const AuthReplyFields& fields) {
  Bytes response;
  // Absent fields are simply left out and nothing is validated, so a test can build incomplete or
  // contradictory replies.
  if (fields.signature) appendBytes(response, 1, *fields.signature);
  if (fields.deviceCertificate) appendBytes(response, 2, *fields.deviceCertificate);
  for (const auto& intermediate : fields.intermediates) appendBytes(response, 3, intermediate);
  if (fields.signatureAlgorithm) appendInteger(response, 4, *fields.signatureAlgorithm);
  if (fields.nonce) appendBytes(response, 5, *fields.nonce);
  if (fields.hashAlgorithm) appendInteger(response, 6, *fields.hashAlgorithm);
  response.insert(response.end(), fields.extraResponseFields.begin(), fields.extraResponseFields.end());
  Bytes message;
  // The nested message is preceded by its length, so it has to be finished before it is wrapped.
  appendBytes(message, 2, response);
  if (fields.errorField) appendBytes(message, 3, Bytes{0x08, 0x00});  // AuthError, error type 0
  return message;
}

std::optional<AuthChallenge> parseChallenge(const Bytes& message) {
  auto envelope = readFields(message);
  if (!envelope) return std::nullopt;
  for (const auto& field : *envelope) {
    // The first field 1 that holds bytes decides the result; other envelope fields are passed
    // over.
    if (field.number != 1 || !field.bytes) continue;
    auto challengeFields = readFields(*field.bytes);
    if (!challengeFields) return std::nullopt;
    AuthChallenge challenge;
    // Missing fields keep their defaults, an empty nonce and hash algorithm 0, and of repeated
    // fields the last one wins.
    for (const auto& inner : *challengeFields) {
      if (inner.number == 2 && inner.bytes) challenge.nonce = *inner.bytes;
      if (inner.number == 3 && inner.integer) challenge.hashAlgorithm = *inner.integer;
    }
    return challenge;
  }
  return std::nullopt;
}

// Members are initialised in the order they are declared, so each issuer exists before the
// certificate it signs; keep root, intermediate and device in that order. Every certificate uses
// its own key slot.
TestDeviceIdentity::TestDeviceIdentity(std::int64_t now)
    : root(TestCertificate::issue({.commonName = "Test Cast Root",
                                   .notBefore = utcSeconds(2010, 1, 1),
                                   .notAfter = utcSeconds(2049, 12, 31),
                                   .serial = 1,
                                   .ca = true,
                                   .keyUsage = KU_KEY_CERT_SIGN | KU_CRL_SIGN},
                                  TestKey::rsa(0))),
      intermediate(TestCertificate::issue({.commonName = "Test Cast Intermediate",
                                           .notBefore = utcSeconds(2012, 1, 1),
                                           .notAfter = utcSeconds(2049, 12, 31),
                                           .serial = 2,
                                           .ca = true,
                                           .keyUsage = KU_KEY_CERT_SIGN | KU_CRL_SIGN},
                                          TestKey::rsa(1), &root)),
      device(TestCertificate::issue({.commonName = "Test Cast Device",
                                     .notBefore = utcSeconds(2016, 1, 1),
                                     .notAfter = utcSeconds(2049, 12, 31),
                                     .serial = 3,
                                     .keyUsage = KU_DIGITAL_SIGNATURE},
                                    TestKey::rsa(2), &intermediate)),
      tls(TestCertificate::issue({.commonName = "Test Cast TLS",
                                  .notBefore = now - 3600,
                                  .notAfter = now + 48 * 3600,
                                  .serial = 4},
                                 TestKey::rsa(3))) {}

std::optional<Bytes> TestDeviceIdentity::answer(const Bytes& challenge) const {
  auto asked = parseChallenge(challenge);
  if (!asked) return std::nullopt;
  // Only 1 selects SHA-256. Any other value signs with SHA-1 and is still echoed unchanged in the
  // reply.
  bool sha256 = asked->hashAlgorithm == 1;
  // The device key signs, but over the TLS certificate's DER, which ties the connection's
  // certificate to the device's chain. The root is left out of the reply.
  return authReply({.signature = signAuthPayload(device.key(), sha256, asked->nonce, tls.der()),
                    .deviceCertificate = device.der(),
                    .intermediates = {intermediate.der()},
                    .nonce = asked->nonce,
                    .hashAlgorithm = asked->hashAlgorithm});
}

}  // namespace pelorin::testing
