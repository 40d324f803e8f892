#pragma once
// The two public root certificates that every genuine Cast device chains up to.
#include <vector>

#include "base/bytes.h"

namespace pelorin {

struct CastTrustRoots {
  // DER of the Cast Root CA and the Eureka Root CA, in this order. Decoded on
  // first use; safe to reach first from several threads.
  static const std::vector<Bytes>& certificates();
};

}  // namespace pelorin
