#include "support/http_peer.h"

#include <json/reader.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/tree_paths.h"

namespace pelorin::testing {

std::unique_ptr<HttpPeer> HttpPeer::start(const std::vector<std::string>& actions, std::string& whyNot) {
  std::unique_ptr<HttpPeer> peer(new HttpPeer());
  // Debian's interpreter by path: a "python3" found on PATH may be a version
  // manager's shim that takes seconds to start.
  std::vector<std::string> argv{"/usr/bin/python3", sourcePath("tests/support/http_peer.py"), peer->dir_.path().string()};
  argv.insert(argv.end(), actions.begin(), actions.end());
  peer->process_ = std::make_unique<BackgroundProcess>(argv, peer->dir_ / "peer.log");
  // Waits for the server to say its port (startup, not a timing assumption).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < limit) {
    std::ifstream in(peer->dir_ / "port");
    if (in >> peer->port_ && peer->port_ > 0) return peer;
    if (!peer->process_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream log(peer->dir_ / "peer.log");
  std::stringstream text;
  text << log.rdbuf();
  whyNot = "the HTTP peer did not start: " + text.str();
  return nullptr;
}

std::string HttpPeer::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::vector<Json::Value> HttpPeer::requests() const {
  std::vector<Json::Value> requests;
  std::ifstream in(dir_ / "requests.jsonl");
  std::string line;
  Json::CharReaderBuilder builder;
  while (std::getline(in, line)) {
    Json::Value value;
    std::string errors;
    std::istringstream stream(line);
    if (Json::parseFromStream(builder, stream, &value, &errors)) requests.push_back(std::move(value));
  }
  return requests;
}

}  // namespace pelorin::testing
