// The control channel's handling of what the TV sends, in each state a TV
// can bring it to: waiting for the device-authentication reply, launching the
// first or the fallback receiver application (also after the TV asked the
// user), and connected to the application. The TLS connection is an
// in-memory peer on the virtual main queue; the TV's identity is a test PKI,
// so the channel checks a genuine signature before it launches. OpenSSL's
// random bytes are a fixed stream that restarts with every input: the run is
// repeatable, and the TV signs each nonce once, not once per input.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>
#include <openssl/rand.h>

#include "base/log.h"
#include "base/virtual_main_queue.h"
#include "cast/cast_channel.h"
#include "fuzz_input.h"
#include "support/test_pki.h"

namespace {

using pelorin::Bytes;
using pelorin::CastChannel;
using pelorin::CastError;
using pelorin::CastWire;
using pelorin::fuzzing::FuzzInput;
using pelorin::fuzzing::textOf;
using pelorin::platform::TlsConnection;
using pelorin::platform::TlsOptions;
using namespace std::chrono_literals;

constexpr const char* kTransport = "web-5";
constexpr const char* kAuthNamespace = "urn:x-cast:com.google.cast.tp.deviceauth";
constexpr const char* kReceiverNamespace = "urn:x-cast:com.google.cast.receiver";
const char* const kIds[] = {"receiver-0", "sender-0", kTransport, "*"};
const char* const kNamespaces[] = {
    "urn:x-cast:com.google.cast.tp.connection", "urn:x-cast:com.google.cast.tp.heartbeat",
    kAuthNamespace, kReceiverNamespace, "urn:x-cast:com.google.cast.webrtc",
    "urn:x-cast:com.google.cast.remoting"};

const pelorin::testing::TestDeviceIdentity& tv() {
  static const pelorin::testing::TestDeviceIdentity identity(std::time(nullptr));
  return identity;
}

// splitmix64, restarted by every input.
std::uint64_t randomState = 0;

int fixedRandomBytes(unsigned char* out, int count) {
  for (int i = 0; i < count; ++i) {
    std::uint64_t z = (randomState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    out[i] = static_cast<unsigned char>(z ^ (z >> 31));
  }
  return 1;
}
int fixedRandomStatus() { return 1; }

// RAND_METHOD is the only hook OpenSSL 3 gives for this without a provider.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const RAND_METHOD kFixedRandom = {nullptr, fixedRandomBytes, nullptr, nullptr, fixedRandomBytes, fixedRandomStatus};
void useFixedRandom() {
  if (RAND_set_rand_method(&kFixedRandom) != 1) __builtin_trap();
}
#pragma GCC diagnostic pop

// The TV's signed reply to a challenge, made once per challenge.
Bytes answerTo(const Bytes& challenge) {
  static std::map<Bytes, Bytes> answers;
  if (auto found = answers.find(challenge); found != answers.end()) return found->second;
  if (answers.size() >= 64) answers.clear();
  return answers[challenge] = tv().answer(challenge).value_or(Bytes{});
}

// The TV's end of the TLS connection.
class Peer final : public TlsConnection {
 public:
  Peer(pelorin::base::MainQueue& queue, TlsOptions options) : queue_(queue), options_(std::move(options)) {}

  void setStateHandler(StateHandler handler) override { state_ = std::move(handler); }
  void start() override {
    queue_.post([this, alive = std::weak_ptr<int>(life_)] {
      if (alive.expired() || cancelled_ || !state_) return;
      bool accepted = options_.verify({tv().tls.der()});
      if (auto state = state_) state(accepted ? State::ready : State::failed, accepted ? "" : "refusé");
    });
  }
  void receive(std::size_t maximum, ReceiveHandler handler) override {
    if (reading_ || maximum == 0) __builtin_trap();  // one read at a time, of at least a byte
    reading_ = std::move(handler);
    maximum_ = maximum;
  }
  void send(Bytes bytes, Completion completion) override {
    if (ended_) __builtin_trap();  // nothing after the end of our stream
    sent_.insert(sent_.end(), bytes.begin(), bytes.end());
    queue_.post([completion, alive = std::weak_ptr<int>(life_), this] {
      if (!alive.expired() && !cancelled_ && completion) completion(std::nullopt);
    });
  }
  void sendEnd(Completion completion) override {
    ended_ = true;
    queue_.post([completion, alive = std::weak_ptr<int>(life_), this] {
      if (!alive.expired() && !cancelled_ && completion) completion(std::nullopt);
    });
  }
  void cancel() override {
    cancelled_ = true;
    reading_ = nullptr;
    state_ = nullptr;
  }

  // Hands the bytes to the channel's reads, at most `maximum` at a time.
  void deliver(const Bytes& bytes, bool complete, std::optional<std::string> error) {
    std::size_t offset = 0;
    do {
      if (!reading_ || cancelled_) return;
      std::size_t length = std::min(maximum_, bytes.size() - offset);
      Bytes chunk(bytes.begin() + offset, bytes.begin() + offset + length);
      offset += length;
      bool last = offset == bytes.size();
      auto handler = std::move(reading_);
      reading_ = nullptr;
      handler(std::move(chunk), last && complete, last ? error : std::nullopt);
    } while (offset < bytes.size());
  }

  // What the channel sent, as messages.
  std::vector<CastWire::Message> sent() {
    CastWire::Decoder decoder;
    return decoder.append(sent_);
  }

 private:
  pelorin::base::MainQueue& queue_;
  TlsOptions options_;
  StateHandler state_;
  ReceiveHandler reading_;
  std::size_t maximum_ = 0;
  Bytes sent_;
  bool ended_ = false;
  bool cancelled_ = false;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

std::string json(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

Bytes framed(const std::string& source, const std::string& nameSpace, std::optional<std::string> text,
             std::optional<Bytes> binary, const std::string& destination = "sender-0") {
  return CastWire::framed(CastWire::Message{source, destination, nameSpace, std::move(text), std::move(binary)});
}

// The requestId of the channel's newest LAUNCH.
std::optional<std::int64_t> lastLaunch(Peer& peer) {
  std::optional<std::int64_t> id;
  for (const auto& message : peer.sent()) {
    if (message.nameSpace != kReceiverNamespace || !message.text) continue;
    Json::Value body;
    std::istringstream in(*message.text);
    if (Json::parseFromStream(Json::CharReaderBuilder(), in, &body, nullptr) && body["type"] == "LAUNCH") {
      id = body["requestId"].asInt64();
    }
  }
  return id;
}

struct Session {
  pelorin::base::VirtualMainQueue queue;
  std::unique_ptr<CastChannel> channel;
  std::shared_ptr<Peer> peer;
  int errors = 0;
  int connections = 0;
  bool destroyOnError = false;
  bool destroyOnMessage = false;

  void callbackAfterError() {
    if (errors > 0) __builtin_trap();  // the channel reports once and then stays silent
  }

  Session(std::uint8_t options) : destroyOnError(options & 1), destroyOnMessage(options & 2) {
    CastChannel::Platform platform{
        queue,
        [this](pelorin::base::MainQueue& queue, const std::string&, int, TlsOptions options) {
          peer = std::make_shared<Peer>(queue, std::move(options));
          return peer;
        },
        std::vector<Bytes>{tv().root.der()}};
    std::optional<std::string> preferred;
    if (options & 4) preferred = CastChannel::receiverApps.back();
    channel = std::make_unique<CastChannel>(platform, CastChannel::Environment{}, preferred);
    channel->onConnected = [this](const std::string& transport) {
      callbackAfterError();
      if (++connections > 1 || transport.empty() || channel->transport() != transport) __builtin_trap();
    };
    channel->onAuthorizationPending = [this] { callbackAfterError(); };
    channel->onReceiverVolume = [this](const CastChannel::ReceiverVolume&) {
      callbackAfterError();
      if (destroyOnMessage) channel.reset();
    };
    channel->onMessage = [this](const std::string& source, const std::string&, const std::string&) {
      callbackAfterError();
      if (source != channel->transport()) __builtin_trap();  // only the launched application is relayed
      if (destroyOnMessage) channel.reset();
    };
    channel->onError = [this](const std::string& message, pelorin::CastFailureDisposition) {
      callbackAfterError();
      ++errors;
      if (message.empty()) __builtin_trap();
      if (destroyOnError) channel.reset();
    };
  }

  bool open() const { return channel && errors == 0; }

  void deliver(const Bytes& bytes, bool complete = false, std::optional<std::string> error = std::nullopt) {
    if (!open()) return;
    peer->deliver(bytes, complete, std::move(error));
    queue.runUntilIdle();
  }

  void receiverMessage(const Json::Value& body) { deliver(framed("receiver-0", kReceiverNamespace, json(body), {})); }

  // Brings the channel to `state`; false when it did not get there.
  bool reach(int state) {
    channel->connect("tv.local", 8009);
    queue.runUntilIdle();
    if (state == 0) return open();
    std::optional<Bytes> challenge;
    for (const auto& message : peer->sent()) {
      if (message.nameSpace == kAuthNamespace && message.binary) challenge = message.binary;
    }
    if (!challenge) return false;
    deliver(framed("receiver-0", kAuthNamespace, {}, answerTo(*challenge)));
    if (state == 2 || state == 3) {
      Json::Value body(Json::objectValue);
      body["type"] = state == 2 ? "LAUNCH_STATUS" : "LAUNCH_ERROR";
      if (state == 2) body["status"] = "USER_PENDING_AUTHORIZATION";
      body["requestId"] = Json::Int64(lastLaunch(*peer).value_or(0));
      receiverMessage(body);
    }
    if (state == 4) {
      Json::Value application(Json::objectValue);
      application["appId"] = channel->receivers()[channel->attempt()];
      application["transportId"] = kTransport;
      application["sessionId"] = "session-5";
      Json::Value body(Json::objectValue);
      body["type"] = "RECEIVER_STATUS";
      body["status"]["applications"].append(application);
      receiverMessage(body);
      if (connections != 1 || channel->transport() != kTransport) return false;
    }
    return open();
  }

  std::string pick(FuzzInput& input, const char* const* names, std::size_t count) {
    std::size_t index = input.byte() % (count + 1);
    return index < count ? names[index] : textOf(input.piece());
  }

  void step(FuzzInput& input) {
    switch (input.byte() % 5) {
      case 0: {  // one message
        std::string source = pick(input, kIds, std::size(kIds));
        std::string destination = pick(input, kIds, std::size(kIds));
        std::string nameSpace = pick(input, kNamespaces, std::size(kNamespaces));
        bool binary = input.byte() & 1;
        auto payload = input.piece();
        Bytes frame;
        try {
          frame = binary ? framed(source, nameSpace, {}, pelorin::fuzzing::bytesOf(payload), destination)
                         : framed(source, nameSpace, textOf(payload), {}, destination);
        } catch (const CastError&) {
          return;  // routing the codec refuses to write
        }
        deliver(frame);
        return;
      }
      case 1:  // raw bytes of the stream
        deliver(pelorin::fuzzing::bytesOf(input.piece()));
        return;
      case 2:  // time passes
        queue.advance(250ms * input.byte());
        return;
      case 3: {  // what the application asks meanwhile
        std::uint8_t call = input.byte();
        if (!channel) return;
        if (call % 3 == 0) channel->setReceiverVolume(call / 255.0, call & 8);
        if (call % 3 == 1) channel->sendStreaming(kTransport, kNamespaces[4], "{\"type\":\"OFFER\"}");
        if (call % 3 == 2) channel->close(call & 8);
        queue.runUntilIdle();
        return;
      }
      default: {  // the stream ends
        bool failed = input.byte() & 1;
        deliver({}, !failed, failed ? std::optional<std::string>("réinitialisée") : std::nullopt);
        return;
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Control characters from the TV must never reach a log line.
  pelorin::base::setLogSinkForTesting([](std::string_view line) {
    for (unsigned char c : line) {
      if (c < 0x20 || c == 0x7F) __builtin_trap();
    }
  });
  tv();  // its keys come from OpenSSL's own generator
  useFixedRandom();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  randomState = 0;
  FuzzInput input(data, size);
  int state = input.byte() % 5;
  Session session(input.byte());
  if (!session.reach(state)) __builtin_trap();  // the steps above are what a working TV does
  for (int steps = 0; steps < 64 && !input.empty() && session.open(); ++steps) session.step(input);
  session.channel.reset();
  session.queue.advance(1s);
  return 0;
}
