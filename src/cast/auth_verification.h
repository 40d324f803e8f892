#pragma once
// pn_verify_auth_reply with the time of the check given by the caller, so
// that certificate lifetimes can be checked against a chosen clock.
#include <cstddef>
#include <cstdint>

namespace pelorin {

// The challenge's nonce: the sender draws this many random bytes and a reply
// that signs one must sign exactly that many.
inline constexpr std::size_t kAuthNonceSize = 16;

// `now` is in whole seconds since 1970 (UTC); the other parameters are those
// of pn_verify_auth_reply.
bool verifyAuthReplyAt(std::int64_t now,
                       const std::uint8_t* deviceCertificate, std::size_t deviceCertificateLength,
                       const std::uint8_t* intermediates, std::size_t intermediatesLength,
                       const std::uint8_t* roots, std::size_t rootsLength,
                       const std::uint8_t* signature, std::size_t signatureLength,
                       const std::uint8_t* nonce, std::size_t nonceLength,
                       std::uint32_t hashAlgorithm,
                       const std::uint8_t* tlsCertificate, std::size_t tlsCertificateLength,
                       bool* compatibility) noexcept;

}  // namespace pelorin
