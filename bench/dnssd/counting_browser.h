#pragma once
// A browser that counts what passes through it on its way to its delegate:
// the names found and removed, and the names whose resolution has answered
// (resolved or not). It hands its delegate its own wrappers, so the
// delegate sees one browser and one object per service as usual.
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/dnssd/service_browser.h"

namespace pelorin::bench {

struct BrowseCounts {
  int found = 0;
  int removed = 0;
  std::set<std::string> answered;  // names whose resolution gave an answer
  std::function<void(const std::string& name)> onFound;
};

// `counts` outlives the browser; main queue only, as every delegate call.
dnssd::BrowserFactory countingBrowsers(dnssd::BrowserFactory inner, BrowseCounts& counts);

}  // namespace pelorin::bench
