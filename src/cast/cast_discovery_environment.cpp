/*
 * Copies the few environment variables discovery reads into one map; a variable without a value
 * gets no entry.
 */
#include "base/environment.h"
#include "cast/cast_discovery.h"

namespace pelorin {

Environment CastDiscovery::processEnvironment() {
  Environment environment;
  for (const char* name : {"PELORIN_LAB_CAST_IP", "ORVANTA_AIRPLAY_FAKE", "ORVANTA_AIRPLAY_MACS"}) {
    if (auto value = base::environment(name)) environment[name] = *value;
  }
  return environment;
}

}  // namespace pelorin
