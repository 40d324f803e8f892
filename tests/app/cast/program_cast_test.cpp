// The program casts for real and a signal stops the cast: a build of it that
// trusts the test's certificate authority finds the fake receiver through an
// Avahi daemon of the test's own, captures the test's Xvfb with the sound of
// the test's PulseAudio, and is started from its menu shortcut.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <ctime>
#include <fstream>

#include "app/program_copy.h"
#include "app/wait_helpers.h"
#include "support/avahi_daemon.h"
#include "support/event_wait.h"
#include "support/cast_receiver_simulator.h"
#include "support/fake_cast_receiver.h"
#include "support/process.h"
#include "support/pulse_daemon.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/tree_paths.h"
#include "support/x_painter.h"
#include "support/x_server.h"

namespace pelorin::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeCastReceiver;
using test::Copy;
using test::eventually;
using test::readFile;

constexpr char kMirroringApp[] = "674A0243";

// With the test's PulseAudio, or with no sound server to be found (the cast
// then goes without sound).
class ProgramCast : public ::testing::TestWithParam<bool> {
 protected:
  ProgramCast() : tv(std::time(nullptr)) {}
  bool sound() const { return GetParam(); }

  void SetUp() override {
    std::string whyNot;
    avahi = testing::AvahiDaemon::start(whyNot);
    if (!avahi) GTEST_SKIP() << whyNot;
    pulse = testing::PulseDaemon::start(whyNot);
    if (!pulse && whyNot.find("not installed") != std::string::npos) GTEST_SKIP() << whyNot;
    ASSERT_TRUE(pulse) << whyNot;
    x = testing::TestXServer::xvfb(1280, 800);
    ASSERT_TRUE(x->running()) << x->failure();

    FakeCastReceiver::Options options;
    options.certificate = tv.tls.x509();
    options.key = tv.tls.key().get();
    options.authReply = [this](const Bytes& challenge) { return tv.answer(challenge); };
    options.onMessage = [this](const CastWire::Message& message, FakeCastReceiver& receiver) {
      if (message.nameSpace != FakeCastReceiver::kWebrtc || !message.text) return;
      Json::Value body;
      Json::Reader().parse(simulator.answerOffer(*message.text), body);
      if (body.isObject()) receiver.sendJson(FakeCastReceiver::kWebrtc, body, "t-1", "sender-0");
    };
    receiver = std::make_unique<FakeCastReceiver>(options);
    receiver->onLaunch(kMirroringApp, {FakeCastReceiver::runningStatus(kMirroringApp, "t-1", "s-1")});

    const fs::path root = dir / "root.der";
    std::ofstream(root, std::ios::binary)
        .write(reinterpret_cast<const char*>(tv.root.der().data()), std::streamsize(tv.root.der().size()));
    for (const char* folder : {"runtime", "config"}) {
      fs::create_directories(dir / folder);
      fs::permissions(dir / folder, fs::perms::owner_all);
    }
    // A user who answered the statistics question before: no sheet stands
    // between the window and its shortcuts.
    fs::create_directories(dir / "config" / "Pelorin");
    std::ofstream(dir / "config" / "Pelorin" / "settings.json") << R"({"telemetryConsent": "denied"})";
    environment = {{"DISPLAY", x->display()},
                   {"QT_QPA_PLATFORM", "xcb"},
                   {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                   {"XDG_CONFIG_HOME", (dir / "config").string()},
                   {"HOME", dir.path().string()},
                   {"DBUS_SYSTEM_BUS_ADDRESS", std::getenv("DBUS_SYSTEM_BUS_ADDRESS")},
                   {"PELORIN_TEST_CAST_ROOT", root.string()},
                   {"PELORIN_LOG_STDERR", "1"},
                   {"PATH", "/usr/bin:/bin"}};
    if (sound()) environment["PULSE_SERVER"] = pulse->server();
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment[name] = value;
    }
  }

  std::string log() const { return readFile(dir / "orvanta.log"); }

  // Keys pressed on the main window.
  void press(const std::string& keys) {
    testing::runProcess({"env", "DISPLAY=" + x->display(), "xdotool", "search", "--sync", "--onlyvisible", "--name",
                         "^Orvanta$", "windowfocus", "--sync", "key", keys});
  }

  // The start shortcut, pressed until the TV is reached for the n-th time
  // (until the TV is found and the screens are read, it only raises the window).
  ::testing::AssertionResult startFromTheMenu(int connection) {
    const auto reached = [&] { return receiver->connections() >= connection; };
    return testing::waitForEvent("connection " + std::to_string(connection) + " to the TV", reached, [&] {
      press("ctrl+shift+s");
      eventually(reached, 2s);
    });
  }

  // Pictures of a changing screen, and the sound when there is a server,
  // reach the TV.
  bool casting() {
    const std::size_t pictures = simulator.frames(0).size(), sounds = simulator.frames(1).size();
    testing::XPainter painter(x->display());
    return eventually(
        [&] {
          painter.fill(1000, 100, 200, 200, shade += 0x050301);
          return simulator.frames(0).size() >= pictures + 10 && (simulator.frames(1).size() > sounds) == sound();
        },
        60s);
  }
  std::string counts() const {
    return "video " + std::to_string(simulator.frames(0).size()) + ", sound " +
           std::to_string(simulator.frames(1).size()) + "\n" + log();
  }

  std::size_t received(const std::string& nameSpace, const std::string& type) const {
    std::size_t count = 0;
    for (const auto& body : receiver->bodies(nameSpace)) count += body["type"] == type;
    return count;
  }

  testing::TempDir dir;
  testing::TestDeviceIdentity tv;
  std::unique_ptr<testing::AvahiDaemon> avahi;
  std::unique_ptr<testing::PulseDaemon> pulse;
  std::unique_ptr<testing::TestXServer> x;
  testing::CastReceiverSimulator simulator;
  std::unique_ptr<FakeCastReceiver> receiver;
  std::map<std::string, std::string> environment;
  std::uint32_t shade = 0;
};

// The menu's shortcuts start and stop the cast; a signal while casting stops
// it at the TV before the program exits with 0.
TEST_P(ProgramCast, TheMenuStartsAndStopsAndASignalStopsTheCastBeforeTheExit) {
  auto published = avahi->publishService("Salon", "_googlecast._tcp", receiver->port(),
                                         {"fn=Salon", "md=Chromecast", "ca=4101", "id=salon"});
  auto tone = pulse->playTone(0.5);
  Copy program(testing::buildPath("tests/app/cast/orvanta_test_roots"), {}, environment, dir / "orvanta.log");
  ASSERT_TRUE(eventually([&] { return log().find("main window open") != std::string::npos; }, 60s)) << log();

  ASSERT_TRUE(startFromTheMenu(1)) << log();
  ASSERT_TRUE(casting()) << counts();
  EXPECT_EQ(log().find("casts go without sound") == std::string::npos, sound()) << log();
  EXPECT_EQ(received(FakeCastReceiver::kReceiver, "STOP"), 0u);

  press("ctrl+period");
  EXPECT_TRUE(eventually([&] { return received(FakeCastReceiver::kReceiver, "STOP") == 1; })) << log();
  EXPECT_TRUE(receiver->waitForDisconnect());
  EXPECT_FALSE(program.poll());

  ASSERT_TRUE(startFromTheMenu(2)) << log();
  ASSERT_TRUE(casting()) << counts();
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.waitForExit(), 0) << log();
  // The cast was stopped at the TV before the program ended.
  EXPECT_EQ(received(FakeCastReceiver::kReceiver, "STOP"), 2u) << log();
  EXPECT_GE(received(FakeCastReceiver::kConnection, "CLOSE"), 2u);
  EXPECT_TRUE(receiver->waitForDisconnect());
  // The sound tap gave the other programs' sound back: our sink is gone.
  for (const auto& sink : pulse->sinks()) EXPECT_EQ(sink.find("pelorin_tap."), std::string::npos) << sink;
}

// A TV that accepts the connection and never answers TLS (or one switched
// off meanwhile): a quit while the program connects to it ends in order.
using ProgramQuit = ProgramCast;

TEST_P(ProgramQuit, ASignalWhileATVNeverAnswersTLSEndsWithZero) {
  FakeCastReceiver::Options silent;
  silent.tlsHandshake = false;
  receiver = std::make_unique<FakeCastReceiver>(silent);
  auto published = avahi->publishService("Salon", "_googlecast._tcp", receiver->port(),
                                         {"fn=Salon", "md=Chromecast", "ca=4101", "id=salon"});
  Copy program(testing::buildPath("tests/app/cast/orvanta_test_roots"), {}, environment, dir / "orvanta.log");
  ASSERT_TRUE(eventually([&] { return log().find("main window open") != std::string::npos; }, 60s)) << log();
  ASSERT_TRUE(startFromTheMenu(1)) << log();
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.waitForExit(), 0) << log();
  EXPECT_TRUE(receiver->waitForDisconnect());
}

INSTANTIATE_TEST_SUITE_P(WithoutASoundServer, ProgramQuit, ::testing::Values(false));

INSTANTIATE_TEST_SUITE_P(Sound, ProgramCast, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithPulseAudio" : "WithoutASoundServer";
                         });

}  // namespace
}  // namespace pelorin::app
