#pragma once
// TLS over a non-blocking TCP socket with OpenSSL, watched by the main queue.
#include "platform/tls/tls_connection.h"

namespace pelorin::platform {

std::shared_ptr<TlsConnection> openSslTlsConnection(base::MainQueue& queue, const std::string& host,
                                                    int port, TlsOptions options);

}  // namespace pelorin::platform
