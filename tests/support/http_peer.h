#pragma once
// A scripted HTTP server on 127.0.0.1 (http_peer.py) that records requests.
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "support/avahi_daemon.h"
#include "support/temp_dir.h"

namespace pelorin::testing {

class HttpPeer {
 public:
  // Answers the n-th request with actions[n] (the last repeats): a status
  // code, "reset", "silence", "big" (200 with a 100000-byte body) or
  // "dir:PATH" (the file of that folder the request's path names, or 404).
  // Nothing, with the reason in `whyNot`, when it cannot start.
  static std::unique_ptr<HttpPeer> start(const std::vector<std::string>& actions, std::string& whyNot);

  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path = "/") const;
  // Requests received so far: {"method", "path", "headers" (lower-case names), "body"}.
  std::vector<Json::Value> requests() const;

 private:
  HttpPeer() = default;
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
};

}  // namespace pelorin::testing
