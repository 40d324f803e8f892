#pragma once
// A channel on the virtual clock wired to a fake receiver on loopback, with
// everything its callbacks report.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/virtual_main_queue.h"
#include "cast/cast_channel.h"
#include "platform/tls/openssl/openssl_tls_connection.h"
#include "support/fake_cast_receiver.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

namespace pelorin::testing {

using namespace std::chrono_literals;
using Disposition = CastFailureDisposition;

struct Failure {
  std::string message;
  Disposition disposition;
  bool operator==(const Failure&) const = default;
};

struct Relayed {
  std::string source, nameSpace, payload;
  bool operator==(const Relayed&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Failure& failure) {
  return out << '"' << failure.message << "\" "
             << (failure.disposition == Disposition::retry ? "retry" : "end");
}

constexpr const char* kFirstApp = "674A0243";
constexpr const char* kSecondApp = "0F5096E8";

class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest() : tv(std::time(nullptr)) {}

  void TearDown() override {
    channel.reset();
    queue.advance(1s);  // lets closed connections finish before the queue goes
    fake.reset();
  }

  FakeCastReceiver::Options receiverOptions() {
    FakeCastReceiver::Options options;
    options.certificate = tv.tls.x509();
    options.key = tv.tls.key().get();
    options.authReply = [this](const Bytes& challenge) { return tv.answer(challenge); };
    return options;
  }

  void startReceiver() { startReceiver(receiverOptions()); }
  void startReceiver(FakeCastReceiver::Options options) {
    fake = std::make_unique<FakeCastReceiver>(std::move(options));
  }

  void makeChannel(const CastChannel::Environment& environment = {},
                   const std::optional<std::string>& preferredApp = std::nullopt) {
    channel = std::make_unique<CastChannel>(
        CastChannel::Platform{queue, platform::openSslTlsConnection, std::vector<Bytes>{tv.root.der()}}, environment,
        preferredApp);
    channel->onConnected = [this](const std::string& transport) { connected.push_back(transport); };
    channel->onAuthorizationPending = [this] { ++pendingAuthorizations; };
    channel->onReceiverVolume = [this](const CastChannel::ReceiverVolume& volume) {
      volumes.push_back(volume);
    };
    channel->onMessage = [this](const std::string& source, const std::string& nameSpace,
                                const std::string& payload) {
      relayed.push_back({source, nameSpace, payload});
    };
    channel->onError = [this](const std::string& message, Disposition disposition) {
      failures.push_back({message, disposition});
    };
  }

  void connect() { channel->connect("127.0.0.1", fake->port()); }

  bool runUntil(const std::function<bool()>& done) { return queue.runUntil(done, 10s); }

  // Bodies of one type the receiver got on a namespace.
  std::vector<Json::Value> sent(const std::string& nameSpace, const std::string& type) const {
    std::vector<Json::Value> result;
    for (auto& body : fake->bodies(nameSpace)) {
      if (body.isObject() && body["type"] == type) result.push_back(body);
    }
    return result;
  }

  bool waitForSent(const std::string& nameSpace, const std::string& type, std::size_t count = 1) {
    return runUntil([&] { return sent(nameSpace, type).size() >= count || !failures.empty(); }) &&
           sent(nameSpace, type).size() >= count;
  }

  // Connected, authenticated, and the first LAUNCH on the wire.
  void authenticate() {
    if (!fake) startReceiver();
    if (!channel) makeChannel();
    connect();
    ASSERT_TRUE(waitForSent(FakeCastReceiver::kReceiver, "LAUNCH")) << ::testing::PrintToString(failures);
  }

  // Authenticated and the first application running as transport "t-1".
  void launchApplication() {
    if (!fake) startReceiver();
    fake->onLaunch(kFirstApp, {FakeCastReceiver::runningStatus(kFirstApp, "t-1", "s-1")});
    authenticate();
    ASSERT_TRUE(runUntil([&] { return !connected.empty() || !failures.empty(); }));
    ASSERT_EQ(connected, std::vector<std::string>{"t-1"});
    ASSERT_TRUE(waitForSent(FakeCastReceiver::kConnection, "CONNECT", 2));
  }

  // Everything the receiver sent so far has been handled by the channel:
  // the channel answers a PING sent after it.
  void sync() {
    std::size_t pongs = sent(FakeCastReceiver::kHeartbeat, "PONG").size();
    Json::Value ping(Json::objectValue);
    ping["type"] = "PING";
    fake->sendJson(FakeCastReceiver::kHeartbeat, ping);
    ASSERT_TRUE(waitForSent(FakeCastReceiver::kHeartbeat, "PONG", pongs + 1));
  }

  // A new receiver and a new channel, connected to a running application.
  void freshSession() {
    channel.reset();
    failures.clear();
    connected.clear();
    startReceiver();
    makeChannel();
    launchApplication();
  }

  // Nothing fails before `delay` has passed, then exactly `expected`.
  void expectFailureAfter(std::chrono::milliseconds delay, const Failure& expected) {
    queue.advance(delay - 1ms);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    queue.advance(1ms);
    expectOneFailure(expected);
  }

  // Moves the clock in heartbeat steps, letting the PONGs in after each.
  void advanceAnswering(std::chrono::milliseconds total) {
    while (total > 0ms && failures.empty()) {
      auto step = std::min<std::chrono::milliseconds>(total, 5s);
      queue.advance(step);
      total -= step;
      sync();
    }
  }

  // The channel failed once, dropped the connection, and stays silent.
  void expectOneFailure(const Failure& expected) {
    ASSERT_TRUE(runUntil([&] { return !failures.empty(); }));
    queue.advance(500ms);
    EXPECT_TRUE(fake->waitForDisconnect());
    std::size_t received = fake->received().size();
    queue.advance(130s);
    EXPECT_EQ(failures, std::vector<Failure>{expected});
    EXPECT_EQ(fake->received().size(), received);
    EXPECT_EQ(queue.pendingTimers(), 0u);
  }

  TestDeviceIdentity tv;
  base::VirtualMainQueue queue;
  LogCapture log;
  std::unique_ptr<FakeCastReceiver> fake;
  std::unique_ptr<CastChannel> channel;

  std::vector<std::string> connected;
  int pendingAuthorizations = 0;
  std::vector<CastChannel::ReceiverVolume> volumes;
  std::vector<Relayed> relayed;
  std::vector<Failure> failures;
};

}  // namespace pelorin::testing
