// A first cast on a GNOME Shell desktop asks in the system's sharing dialog
// before the TV hears of it: declined, the TV got nothing and the next cast
// asks again; shared, the cast goes live.
#include <algorithm>

#include "model/session/session_fixture.h"
#include "platform/capture/portal/portal_capture_service.h"
#include "support/avahi_daemon.h"
#include "support/wayland_desktop.h"

namespace pelorin::testing {
namespace {

constexpr auto kDialogWait = std::chrono::seconds(150);

class ConsentDialogSessionTest : public CastSessionTest {
 protected:
  // Starts, waits for dialog number `dialog` and for the TV's answer to the
  // challenge, read by the channel.
  void startAndWaitForTheDialog(BackgroundProcess& client, int dialog) {
    const std::size_t challenges = fake->received(FakeCastReceiver::kDeviceAuth).size();
    startSelected();
    ASSERT_TRUE(queue.runUntil([&] { return fake->received(FakeCastReceiver::kDeviceAuth).size() > challenges; }));
    ASSERT_TRUE(desktop->waitForDialog(client, dialog, kDialogWait)) << "dialog " << dialog;
    sync();
  }

  std::unique_ptr<WaylandDesktop> desktop;
};

TEST_F(ConsentDialogSessionTest, ADeclinedDialogSendsTheTVNothingAndTheNextCastAsksAgain) {
  std::string whyNot;
  desktop = WaylandDesktop::start(whyNot, 1280, 720, WaylandDesktop::Compositor::gnomeShell);
  ASSERT_TRUE(desktop) << whyNot;
  auto client = desktop->showWindow(480, 360);
  ASSERT_TRUE(desktop->waitForClient(*client, "FOCUS IN", 60s));
  service = std::make_shared<platform::PortalCaptureService>(platform::PortalCaptureService::Options{
      .busAddress = desktop->busAddress(), .waylandDisplay = desktop->waylandDisplay(), .choiceLimit = kDialogWait});
  environment["ORVANTA_NO_AUDIO"] = "1";  // sound comes from the sound server's tap, none here
  create();
  ASSERT_EQ(model->displays().size(), 1u);

  ASSERT_NO_FATAL_FAILURE(startAndWaitForTheDialog(*client, 1));
  EXPECT_EQ(received("LAUNCH"), 0u) << "the dialog is up: nothing launched yet";
  ASSERT_TRUE(desktop->answerDialog(*client, false, 60s));
  ASSERT_TRUE(queue.runUntil([&] { return model->error() && settled(); }, 60s));
  EXPECT_EQ(model->error(), "L’accès à l’écran a été refusé.");
  EXPECT_FALSE(model->reconnecting());
  EXPECT_TRUE(model->permitted());
  EXPECT_EQ(model->startUnavailableReason(), std::nullopt);
  EXPECT_EQ(received("LAUNCH"), 0u);
  EXPECT_EQ(received("SET_VOLUME"), 0u);
  EXPECT_EQ(received("STOP"), 0u);
  EXPECT_TRUE(fake->bodies(FakeCastReceiver::kWebrtc).empty());

  ASSERT_NO_FATAL_FAILURE(startAndWaitForTheDialog(*client, 2));
  EXPECT_EQ(received("LAUNCH"), 0u);
  ASSERT_TRUE(desktop->answerDialog(*client, true, 60s));
  ASSERT_TRUE(queue.runUntil([&] { return model->streaming() || model->error(); }, 60s))
      << model->phase() << " " << model->detail();
  EXPECT_TRUE(model->streaming()) << model->error().value_or("");
  EXPECT_EQ(received("LAUNCH"), 1u);
}

}  // namespace
}  // namespace pelorin::testing
