#pragma once
// DNS-SD through the system's Avahi daemon, reached over the system D-Bus.
// Each browser opens its own client on the Avahi owner thread and gets its
// events, as copies, on `queue`; when the daemon cannot be reached, or goes
// away, the browser reports that it could not search.
#include <memory>

#include "base/main_queue.h"
#include "platform/dnssd/service_browser.h"

namespace pelorin::dnssd {

std::unique_ptr<ServiceBrowser> makeAvahiBrowser(base::MainQueue& queue);
BrowserFactory avahiBrowserFactory(base::MainQueue& queue);

}  // namespace pelorin::dnssd
