#pragma once
// A CastModel wired for sessions: a Cast TV announced on the simulated
// network that points at a fake receiver on loopback, which hands the OFFER
// to the receiver simulator and relays its ANSWER. The model's timers run on
// the virtual clock; the channel, the sender and the simulator do real I/O.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "base/virtual_main_queue.h"
#include "model/capture_source_listing.h"
#include "model/cast_model.h"
#include "platform/capture/sim/sim_capture_service.h"
#include "platform/display/sim/sim_display_server.h"
#include "platform/dnssd/sim/sim_service_browser.h"
#include "platform/encoder/sim/sim_compression_session.h"
#include "platform/power/sim/sim_power.h"
#include "platform/screen_access/sim/sim_screen_access.h"
#include "platform/system/sim/sim_system_info.h"
#include "platform/tls/openssl/openssl_tls_connection.h"
#include "support/cast_receiver_simulator.h"
#include "support/event_wait.h"
#include "support/fake_cast_receiver.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

namespace pelorin::testing {

using namespace std::chrono_literals;

constexpr const char* kMirroringApp = "674A0243";

// The statistics signals as the model sends them.
class RecordingTelemetry final : public model::Telemetry {
 public:
  struct Signal {
    std::string type;
    Json::Value payload;
    std::optional<double> value;
  };
  void signal(const std::string& type, const Json::Value& payload, std::optional<double> value) override {
    sent.push_back({type, payload, value});
  }
  base::Task<void> flush() override { co_return; }
  std::vector<Signal> of(const std::string& type) const {
    std::vector<Signal> found;
    for (const auto& s : sent) {
      if (s.type == type) found.push_back(s);
    }
    return found;
  }
  std::vector<Signal> sent;
};

class CastSessionTest : public ::testing::Test {
 protected:
  CastSessionTest() : tv(std::time(nullptr)) {
    options.bundleIdentifier = "app.pelorin.mac";
    options.thisMac = [] { return ThisMac{"Bureau", {"192.0.2.99"}}; };
    options.castToThisComputer = true;  // the fake TV listens on loopback
    display = displays.addDisplay({.uuid = "uuid-salon", .name = "Salon", .modes = {{1, 1280, 720, 1280, 720, 60}}});
  }

  void TearDown() override {
    if (model && model->holdsSession()) {
      auto stopped = base::spawn(queue, model->stop());
      queue.runUntil([&] { return stopped.done(); });
    }
    model.reset();
    queue.advance(1s);
    fake.reset();
  }

  FakeCastReceiver::Options receiverOptions() {
    FakeCastReceiver::Options o;
    o.noDelay = tvNoDelay;
    o.certificate = tv.tls.x509();
    o.key = tv.tls.key().get();
    o.authReply = [this](const Bytes& challenge) { return tv.answer(challenge); };
    o.onMessage = [this](const CastWire::Message& message, FakeCastReceiver& receiver) {
      if (message.nameSpace == FakeCastReceiver::kWebrtc && message.text) answer(message, receiver);
    };
    return o;
  }

  // The simulator's ANSWER to an OFFER, from the application's transport.
  void answer(const CastWire::Message& offer, FakeCastReceiver& receiver) {
    const auto scripted = static_cast<std::size_t>(offers.load());
    std::string text =
        simulator.answerOffer(*offer.text, scripted < answerScript.size() ? answerScript[scripted] : answerOptions);
    Json::Value body;
    Json::Reader().parse(text, body);
    if (!body.isObject()) return;
    offers += 1;
    receiver.sendJson(FakeCastReceiver::kWebrtc, body, "t-1", "sender-0");
  }

  CastSessionServices sessionServices() {
    CastSessionServices s;
    s.connector = [this](base::MainQueue& queue, const std::string& host, int port, platform::TlsOptions options) {
      options.noDelay = options.noDelay && controlNoDelay;
      return platform::openSslTlsConnection(queue, host, port, std::move(options));
    };
    s.trustRoots = std::vector<Bytes>{tv.root.der()};
    s.capture.service = service;
    s.capture.encoderFactory = encoderFactory;
    s.capture.audioSystem = audioSystem;
    s.capture.audioConverters = audioConverters;
    s.audioConverters = audioConverters;
    s.capture.pointer = pointer;
    s.capture.displays = pointerDisplays;
    s.capture.uptime = [] {
      return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    };
    s.power = powerService;
    s.telemetry = telemetry;
    s.environment = [this] { return environment; };
    s.wifi = wifiService;
    s.airPlay = airPlayServices;
    return s;
  }

  // The model, with the TV listed and the display chosen.
  CastModel& create() {
    if (!fake) {
      fake = std::make_unique<FakeCastReceiver>(receiverOptions());
      fake->onLaunch(kMirroringApp, {FakeCastReceiver::runningStatus(kMirroringApp, "t-1", "s-1")});
    }
    listing = std::make_unique<CaptureSourceListing>(service, queue);
    CastModelServices services{queue, defaults, network.factory(), network.factory(), *listing, access, info,
                               forceUltraHD, {}, options, 4242};
    services.session = sessionServices();
    model = std::make_unique<CastModel>(std::move(services));
    model->discovery().start();
    announceTV();
    queue.runUntilIdle();
    model->refreshSources();
    EXPECT_TRUE(queue.runUntil([&] { return !model->loading(); }));
    EXPECT_EQ(model->startUnavailableReason(), std::nullopt);
    return *model;
  }

  // Announces the TV on the newest search (the model restarts the search
  // before every resume attempt) and waits until it is listed.
  void announceTV() {
    auto announced = network.browser("_googlecast._tcp.")->announce("Salon");
    announced->completeResolution({dnssd::socketAddress("127.0.0.1")}, fake->port(),
                                  dnssd::txtRecordFromEntries({"fn=Salon", "md=Chromecast", "ca=4101"}));
    EXPECT_TRUE(queue.runUntil([&] { return !model->discovery().devices().empty(); }));
  }

  // Runs the queue, giving the capture a picture every 33 ms of virtual
  // time, until `done`.
  ::testing::AssertionResult runWithFrames(const std::function<bool()>& done,
                                           std::source_location where = std::source_location::current()) {
    return waitForEvent(eventAwaitedAt(where), done, [&] { frameRound(done); });
  }
  // The same for `frames` pictures at most: whether `done` came meanwhile.
  bool happensWithinFrames(int frames, const std::function<bool()>& done) {
    for (int i = 0; i < frames && !done(); ++i) frameRound(done);
    return done();
  }
  void frameRound(const std::function<bool()>& done) {
    captureService->deliverFrames();
    letCaptureCatchUp();
    queue.advance(33ms);
    queue.runUntil(done, 30ms);
  }

  // Before the clock moves on, what the capture was just given passes its
  // output queues and the simulated encoder, however slowly their threads
  // run: a picture stamped at one instant is not handled at a later one.
  void letCaptureCatchUp() {
    queue.runUntil([&] { return captureService->deliveriesInFlight() == 0 && encoders->framesInFlight() == 0; });
  }

  base::Handle<> startSelected() { return base::spawn(queue, model->startSelected()); }

  void stop() {
    auto stopped = base::spawn(queue, model->stop());
    ASSERT_TRUE(queue.runUntil([&] { return stopped.done(); }));
  }

  // Whether the TV has read a STOP, waiting for it: the teardown sends it
  // without waiting for an answer, and the TV reads on its own thread.
  bool tvReadStop() const {
    return fake->waitFor([](const std::vector<CastWire::Message>& messages) {
      return std::any_of(messages.begin(), messages.end(), [](const CastWire::Message& m) {
        return m.nameSpace == FakeCastReceiver::kReceiver && m.text && m.text->find("\"STOP\"") != std::string::npos;
      });
    });
  }

  // The PONGs the TV got on the heartbeat namespace.
  std::size_t pongs() const {
    std::size_t count = 0;
    for (const auto& body : fake->bodies(FakeCastReceiver::kHeartbeat)) count += body["type"] == "PONG";
    return count;
  }
  // The channel has read everything the TV sent so far: it answers a PING
  // sent after it.
  void sync() {
    const std::size_t before = pongs();
    Json::Value ping(Json::objectValue);
    ping["type"] = "PING";
    fake->sendJson(FakeCastReceiver::kHeartbeat, ping);
    ASSERT_TRUE(queue.runUntil([&] { return pongs() > before; }))
        << model->phase() << " / " << model->error().value_or("") << " / " << fake->disconnected();
  }
  // No session is held, stopping or being torn down (a failure's teardown
  // starts on the turn after the failure).
  bool settled() const { return !model->holdsSession() && !model->stopping() && !model->tearingDown(); }

  // Receiver-namespace bodies of one type that the TV got.
  std::size_t received(const std::string& type) const {
    std::size_t count = 0;
    for (const auto& body : fake->bodies(FakeCastReceiver::kReceiver)) count += body["type"] == type;
    return count;
  }

  TestDeviceIdentity tv;
  LogCapture log;
  base::VirtualMainQueue queue;
  base::MemoryDefaults defaults;
  dnssd::SimDnsSd network;
  platform::SimDisplayServer displays;
  platform::DisplayId display = 0;
  std::shared_ptr<platform::SimCaptureService> captureService =
      std::make_shared<platform::SimCaptureService>(displays, queue);
  std::shared_ptr<encoder::sim::SimEncoderFactory> encoders = std::make_shared<encoder::sim::SimEncoderFactory>();
  // What the sessions capture and encode with: the simulated ones unless a
  // test puts others in their place before create().
  std::shared_ptr<platform::CaptureService> service = captureService;
  std::shared_ptr<encoder::CompressionSessionFactory> encoderFactory = encoders;
  // This computer's sound and its encoders; without converters no Opus is
  // offered and no sound is encoded.
  std::shared_ptr<audio::AudioSystem> audioSystem;
  std::shared_ptr<const encoder::AudioConverterFactory> audioConverters;
  // The mouse pointer the sessions' enlarged pointer follows; none: the
  // capture streams draw it.
  std::shared_ptr<platform::PointerSource> pointer;
  // Where the displays under that pointer lie: the simulated ones unless a
  // test puts others in their place before create() (null: the process's
  // current display server).
  std::shared_ptr<platform::DisplayServer> pointerDisplays =
      std::shared_ptr<platform::DisplayServer>(std::shared_ptr<void>(), &displays);
  std::unique_ptr<CaptureSourceListing> listing;
  screen_access::SimScreenAccess access;
  system::SimSystemInfo info;
  CastDiscoveryOptions options;
  std::shared_ptr<power::SimPower> power = std::make_shared<power::SimPower>();
  // What the sessions and sleep use: the simulated one unless a test puts
  // another in its place before create().
  std::shared_ptr<power::Power> powerService = power;
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
  std::map<std::string, std::string> environment;
  bool forceUltraHD = false;
  // Nagle's algorithm off on the TV's side and on ours (the benchmarks time
  // the start without either).
  bool tvNoDelay = true;
  bool controlNoDelay = true;
  std::shared_ptr<wifi::WiFi> wifiService;
  // What AirPlay sessions show their canvas with; none by default.
  AirPlaySession::Services airPlayServices;

  CastReceiverSimulator simulator;
  CastReceiverSimulator::AnswerOptions answerOptions;
  // The ANSWERs to the first OFFERs, in order; answerOptions for the later ones.
  // Set before the start: read on the receiver's thread.
  std::vector<CastReceiverSimulator::AnswerOptions> answerScript;
  std::atomic<int> offers{0};
  std::unique_ptr<FakeCastReceiver> fake;
  std::unique_ptr<CastModel> model;
};

}  // namespace pelorin::testing
