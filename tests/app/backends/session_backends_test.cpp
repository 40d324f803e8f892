// The sessions' backends reach the user's sound server and login manager,
// except in smoke runs, which reach neither.
#include "app/session_backends.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/virtual_main_queue.h"
#include "no_telemetry.h"
#include "support/fake_login_manager.h"
#include "support/pulse_daemon.h"

namespace pelorin::app {
namespace {

using namespace std::chrono_literals;

// Builds the session services twice against a test login manager and a test PulseAudio, first as a
// normal run and then as a smoke run, and compares what each run reaches. The environment
// variables must point at the test's servers before sessionBackends is called, so that the user's
// own are left alone. The power checks drive the virtual queue by hand.
TEST(SessionBackends, SmokeRunsLeaveTheSoundServerAndTheLoginManagerAlone) {
  std::string whyNot;
  auto login = testing::FakeLoginManager::start(whyNot);
  if (!login) GTEST_SKIP() << whyNot;
  auto pulse = testing::PulseDaemon::start(whyNot);
  // A PulseAudio that is not installed skips the test, while any other failure to start fails it
  // at the ASSERT.
  if (!pulse && whyNot.find("not installed") != std::string::npos) GTEST_SKIP() << whyNot;
  ASSERT_TRUE(pulse) << whyNot;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", login->systemBusAddress().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", login->sessionBusAddress().c_str(), 1);
  ::setenv("PULSE_SERVER", pulse->server().c_str(), 1);

  for (bool smoke : {false, true}) {
    SCOPED_TRACE(smoke);
    base::VirtualMainQueue queue;
    base::MemoryDefaults defaults;
    NoTelemetry telemetry;
    // Counted anew in each pass, so inhibitors taken by the normal run do not upset the smoke
    // run's comparison.
    const std::size_t inhibitors = login->inhibitors().size();
    CastSessionServices services =
        sessionBackends({.queue = queue, .defaults = defaults, .telemetry = telemetry, .smokeTest = smoke});

    // Sound: the server's outputs, or casts that go without sound.
    ASSERT_EQ(services.capture.audioSystem != nullptr, !smoke);
    if (!smoke) { EXPECT_FALSE(services.capture.audioSystem->outputs().empty()); }
    EXPECT_EQ(services.environment().count("ORVANTA_NO_AUDIO"), smoke ? 1u : 0u);
    EXPECT_EQ(services.capture.audioConverters, services.audioConverters);
    ASSERT_TRUE(services.capture.encoderFactory && services.capture.makeScaler && services.power &&
                services.telemetry && services.connector);

    // Power: logind's inhibitor while a cast runs, or nothing at all.
    auto activity = services.power->beginActivity("Diffusion vidéo en direct vers la TV");
    if (smoke) {
      // Queued work runs first, so that a request made by mistake has its chance to show in the
      // count.
      queue.runUntilIdle();
      EXPECT_EQ(login->inhibitors().size(), inhibitors);
    } else {
      EXPECT_TRUE(queue.runUntil([&] { return login->openInhibitors("idle") == 1; }, 10s));
    }
    activity.reset();
    EXPECT_TRUE(queue.runUntil([&] { return login->openInhibitors("idle") == 0; }, 10s));
  }
  for (const char* name : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER"}) ::unsetenv(name);
}

}  // namespace
}  // namespace pelorin::app
