// On an X server the model can make extended screens (the server's display
// service is installed before it is built) and the sessions follow the
// server's pointer; without a server each of them is missing with one log
// line and the program goes on. Smoke runs reach none of them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app_model.h"
#include "app/session_backends.h"
#include "base/poll_main_queue.h"
#include "base/virtual_main_queue.h"
#include "capture/ultra_hd_encoder_probe.h"
#include "no_telemetry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

// x265 keeps its frame filters until exit (seen in every test of its encoder).
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace pelorin::app {
namespace {

TEST(X11Wiring, DisplaysAndPointerComeFromTheXServerOrAreMissingWithALogLine) {
  auto x = testing::TestXServer::xvfb(1920, 1080);
  ASSERT_TRUE(x->running()) << x->failure();
  testing::TempDir config;
  // No sound server or system bus of the machine is reached: both log and
  // the sessions go without them.
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  ::setenv("PULSE_SERVER", (config / "no-pulse").c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (config / "no-bus").string()).c_str(), 1);

  struct Case {
    bool display;
    bool smoke;
    bool reached;  // displays, pointer and Wi-Fi
  };
  for (const Case& c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "display " << c.display << ", smoke " << c.smoke);
    if (c.display) {
      ::setenv("DISPLAY", x->display().c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    testing::LogCapture log;
    base::VirtualMainQueue queue;
    NoTelemetry telemetry;
    CastSessionServices made;
    std::vector<std::string> arguments;
    if (c.smoke) arguments.push_back("--ui-smoke-test");
    auto app = UISmoke::makeModel(queue, SmokeOptions::parse(arguments), false, false, [&](base::Defaults& defaults) {
      // The model's store is in place; the display service already is.
      EXPECT_EQ(platform::currentDisplayServer() != nullptr, c.reached);
      made = sessionBackends({.queue = queue, .defaults = defaults, .telemetry = telemetry, .smokeTest = c.smoke});
      return made;
    });

    EXPECT_EQ(app->model->virtualAvailable(), c.reached);
    EXPECT_EQ(platform::currentDisplayServer() != nullptr, c.reached);
    EXPECT_EQ(made.capture.pointer != nullptr, c.reached);
    if (made.capture.pointer) {
      EXPECT_TRUE(made.capture.pointer->location());
    }
    // Linux has a Wi-Fi reader wherever it runs; smoke runs read nothing.
    EXPECT_EQ(made.wifi != nullptr, !c.smoke);
    const bool missing = !c.display && !c.smoke;
    EXPECT_EQ(log.contains("displays: no X server with RandR 1.5"), missing);
    EXPECT_EQ(log.contains("pointer: no X server with XFixes"), missing);

    // The service goes with the model, before the queue it reads on.
    app.reset();
    EXPECT_EQ(platform::currentDisplayServer(), nullptr);
  }
  for (const char* name : {"XDG_CONFIG_HOME", "PULSE_SERVER", "DBUS_SYSTEM_BUS_ADDRESS", "DISPLAY"}) ::unsetenv(name);
}

// The model's 4K measurement runs this computer's FFmpeg encoders through the
// probe, on the real clock, and answers for this machine and system (at
// whatever frame rate the machine manages right now).
TEST(UltraHDMeasurement, MeasuresWithThisComputersEncoders) {
  using namespace std::chrono_literals;
  base::PollMainQueue queue;
  const std::shared_ptr<const system::SystemInfo> info = system::runningSystem();
  auto measure = ultraHDEncoderMeasurement(queue, info);
  auto measuring = base::spawn(queue, measure());
  ASSERT_TRUE(queue.runUntil([&] { return measuring.done(); }, 600s));
  const std::optional<UltraHDEncoderCapacity> capacity = measuring.result();
  ASSERT_TRUE(capacity);
  EXPECT_EQ(capacity->machine, UltraHDEncoderProbe::machine(*info));
  EXPECT_EQ(capacity->system, UltraHDEncoderProbe::systemVersion(*info));
  EXPECT_TRUE(capacity->frameRate == 0 || capacity->frameRate == 30 || capacity->frameRate == 60)
      << capacity->frameRate;
  EXPECT_GT(capacity->fullHDMedianMilliseconds, 0);
}

}  // namespace
}  // namespace pelorin::app
