/*
 * Fixes the lab flag at compile time from the PELORIN_LAB macro.
 */
#include "base/build_info.h"

namespace pelorin::base {

bool isLabBuild() {
#ifdef PELORIN_LAB
  return true;
#else
  return false;
#endif
}

}  // namespace pelorin::base
