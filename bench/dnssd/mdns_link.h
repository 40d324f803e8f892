#pragma once
// A host on the private Avahi daemon's link: a second network namespace
// joined to the daemon's by a veth pair (10.69.0.1 on the daemon's side,
// 10.69.0.2 on this one), and a socket there on the mDNS port that sends to
// the mDNS group through the pair. Needs root (namespaces, links).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::bench {

class MdnsLink {
 public:
  static constexpr const char* kDaemonAddress = "10.69.0.1";
  static constexpr const char* kHostAddress = "10.69.0.2";

  // Nothing, with the reason in `whyNot`, when it cannot be made.
  static std::unique_ptr<MdnsLink> open(const std::string& daemonNamespace, std::string& whyNot);
  // The namespace goes, and the pair with it.
  ~MdnsLink();
  MdnsLink(const MdnsLink&) = delete;
  MdnsLink& operator=(const MdnsLink&) = delete;

  // To 224.0.0.251:5353. False when the system refused it.
  bool send(const std::vector<std::uint8_t>& packet);
  // Waits for a packet from the daemon holding `text` (a query naming a
  // service type once the daemon browses for it on this link).
  bool awaitFromDaemon(const std::string& text, std::chrono::milliseconds limit);
  // From now on, a thread answers each question of the daemon that holds
  // `text` with `answer`, at most once a second (as responders do).
  void answerQueries(const std::string& text, std::vector<std::uint8_t> answer);

 private:
  MdnsLink() = default;
  std::string namespace_;
  int socket_ = -1;
  int stop_[2] = {-1, -1};
  std::thread responder_;
};

}  // namespace pelorin::bench
