// The certificate and signature check of a device-authentication reply, on
// every argument at once: device certificate, packed intermediates and roots,
// signature, nonce, hash algorithm and the TLS certificate. The seeds carry
// their own small PKI, valid at the fixed instant below.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>

#include "cast/auth_verification.h"
#include "fuzz_input.h"
#include "fuzz_time.h"

using pelorin::fuzzing::FuzzInput;

namespace {

// The C interface's callers pass null for empty lists.
const std::uint8_t* pointer(std::span<const std::uint8_t> piece) {
  return piece.empty() ? nullptr : piece.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  auto device = input.piece();
  auto intermediates = input.piece();
  auto roots = input.piece();
  auto signature = input.piece();
  auto nonce = input.piece();
  std::uint32_t hash = input.byte();
  auto tls = input.rest();
  auto check = [&](bool* compatibility) {
    return pelorin::verifyAuthReplyAt(
        pelorin::fuzzing::kFuzzNow, pointer(device), device.size(), pointer(intermediates),
        intermediates.size(), pointer(roots), roots.size(), pointer(signature), signature.size(),
        pointer(nonce), nonce.size(), hash, pointer(tls), tls.size(), compatibility);
  };
  bool compatibility = true;
  bool passed = check(&compatibility);
  // Compatibility is only ever claimed for a reply that passed, and the
  // answer does not depend on whether it is asked for.
  if (compatibility && !passed) __builtin_trap();
  if (check(nullptr) != passed) __builtin_trap();
  // Nothing is left on this thread's OpenSSL error queue for the next TLS call.
  if (ERR_peek_error() != 0) __builtin_trap();
  return 0;
}
