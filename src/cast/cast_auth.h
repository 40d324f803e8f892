#pragma once
// Device authentication of one Cast connection: the challenge with a fresh
// nonce, and the check of the receiver's signed reply.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace pelorin {

class CastAuth {
 public:
  // Wall-clock time in whole seconds since 1970 (UTC).
  using Clock = std::function<std::int64_t()>;

  // Verifies against the public Cast roots at the current time.
  // Throws CastError when no secure random bytes can be drawn.
  CastAuth();
  // Other trust anchors and clock, for tests.
  CastAuth(std::vector<Bytes> trustRoots, Clock now);

  const Bytes& nonce() const { return nonce_; }
  // The DeviceAuthMessage asking for a SHA-256 signature over the nonce.
  Bytes challenge() const;

  // `reply` is the binary payload of the receiver's device-auth message and
  // `tlsCertificate` the DER of the leaf certificate of the TLS handshake.
  // Returns true when the device passed under the legacy rules (SHA-1 or no
  // nonce). Throws CastError when it did not pass.
  // `deviceKey`, when given, receives the identity of the device that passed:
  // the SHA-256 of its certificate's public key (SubjectPublicKeyInfo), in
  // lower-case hexadecimal.
  bool verify(std::span<const std::uint8_t> reply, const Bytes& tlsCertificate,
              std::string* deviceKey = nullptr) const;

  // That identity for a certificate (DER); empty when it does not parse.
  static std::string deviceKeyOf(const Bytes& certificate);

  // Each certificate as a 4-byte big-endian length followed by its DER.
  static Bytes packed(const std::vector<Bytes>& certificates);

 private:
  Bytes nonce_;
  std::vector<Bytes> trustRoots_;
  Clock now_;
};

}  // namespace pelorin
