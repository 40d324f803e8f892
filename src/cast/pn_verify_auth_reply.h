#ifndef PELORIN_CAST_PN_VERIFY_AUTH_REPLY_H
#define PELORIN_CAST_PN_VERIFY_AUTH_REPLY_H
// Certificate and signature check of a Cast device-authentication reply.
// Plain C: no exception crosses, every failure is false.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Certificate lists are packed: each entry is a 4-byte big-endian length
// followed by that many DER bytes. The nonce is empty (length 0) for a reply
// without one; hash_algorithm is 0 for SHA-1, 1 for SHA-256. When
// compatibility is not null it receives false, then true on success under
// the legacy rules (no nonce or SHA-1).
bool pn_verify_auth_reply(const uint8_t* device_certificate, size_t device_certificate_length,
                          const uint8_t* intermediates, size_t intermediates_length,
                          const uint8_t* roots, size_t roots_length,
                          const uint8_t* signature, size_t signature_length,
                          const uint8_t* nonce, size_t nonce_length,
                          uint32_t hash_algorithm,
                          const uint8_t* tls_certificate, size_t tls_certificate_length,
                          bool* compatibility);

#ifdef __cplusplus
}
#endif

#endif  // PELORIN_CAST_PN_VERIFY_AUTH_REPLY_H
