// The receiver's device-authentication reply as the control channel checks
// it: the protocol-buffer envelope and response, then the certificates and
// the signature. The input brings the trust root and the TLS certificate.
#include <cstddef>
#include <cstdint>

#include "cast/cast_auth.h"
#include "cast/cast_error.h"
#include "fuzz_input.h"
#include "fuzz_time.h"

using pelorin::fuzzing::FuzzInput;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  pelorin::Bytes root = pelorin::fuzzing::bytesOf(input.piece());
  pelorin::Bytes tls = pelorin::fuzzing::bytesOf(input.piece());
  auto reply = input.rest();
  pelorin::CastAuth auth({root}, [] { return pelorin::fuzzing::kFuzzNow; });
  try {
    auth.verify(reply, tls);
  } catch (const pelorin::CastError&) {
  }
  return 0;
}
