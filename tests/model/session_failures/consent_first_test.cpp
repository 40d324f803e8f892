// Where the system asks the user to share (a Wayland desktop's dialog), the
// TV hears nothing of a session before the answer: the simulated capture
// asks and the test answers, against the fake TV on loopback.
#include <algorithm>

#include "model/session/session_fixture.h"

namespace pelorin::testing {
namespace {

using platform::CaptureError;

class ConsentFirstTest : public CastSessionTest {
 protected:
  ConsentFirstTest() { captureService->asksConsent(true); }

  // Starts, and waits until the dialog is up and the TV is authenticated
  // (its answer to the challenge read by the channel): all that may happen
  // before the user's answer.
  void startAndWaitInTheDialog() {
    startSelected();
    ASSERT_TRUE(queue.runUntil([&] { return captureService->consentsOpen() == 1; }));
    const std::size_t challenges = fake->received(FakeCastReceiver::kDeviceAuth).size();
    ASSERT_TRUE(queue.runUntil([&] { return fake->received(FakeCastReceiver::kDeviceAuth).size() > challenges; }));
    sync();
  }
  // Nothing of the session reached the TV: no receiver launched, stopped or
  // turned up or down, no OFFER, and no stream was made, so no sound moved.
  void expectNothingReachedTheTV() {
    EXPECT_EQ(received("LAUNCH"), 0u);
    EXPECT_EQ(received("STOP"), 0u);
    EXPECT_EQ(received("SET_VOLUME"), 0u);
    EXPECT_TRUE(fake->bodies(FakeCastReceiver::kWebrtc).empty());
    EXPECT_EQ(captureService->streamCount(), 0u);
  }
};

// A yes launches the receiver and the cast goes live; until then the TV only
// authenticated, however long the user takes.
TEST_F(ConsentFirstTest, TheReceiverLaunchesOnlyAfterTheUserAgreed) {
  create();
  startAndWaitInTheDialog();
  for (int i = 0; i < 10; ++i) {
    queue.advance(std::chrono::seconds(3));
    sync();
  }
  expectNothingReachedTheTV();
  EXPECT_TRUE(model->busy());
  EXPECT_FALSE(model->error());

  captureService->answerConsent(std::nullopt);
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase() << " " << model->detail();
  EXPECT_EQ(received("LAUNCH"), 1u);
  EXPECT_EQ(captureService->streamCount(), 1u);
  EXPECT_EQ(captureService->consentsWithdrawn(), 0u);
}

// Every no ends the start at once with its reason, sends the TV nothing of
// the session, is not retried, and leaves the next start free to ask again.
TEST_F(ConsentFirstTest, ARefusalEndsTheStartForGoodAndTheNextStartAsksAgain) {
  struct Case {
    const char* name;
    CaptureError refusal;
  };
  const Case cases[] = {
      {"declined by the user", CaptureError::of(platform::kCaptureUserDeclined)},
      {"refused by the portal", CaptureError::of(platform::kCaptureSharingRefused)},
      {"the portal could not start", CaptureError::of(platform::kCaptureStartRefused)},
  };
  create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startAndWaitInTheDialog();
    captureService->answerConsent(c.refusal);
    ASSERT_TRUE(queue.runUntil([&] { return model->error() && settled(); }));
    EXPECT_EQ(model->error(), c.refusal.description);
    EXPECT_FALSE(model->reconnecting()) << "a refusal is never retried";
    EXPECT_FALSE(model->busy());
    expectNothingReachedTheTV();
    EXPECT_TRUE(model->permitted());
    EXPECT_EQ(model->startUnavailableReason(), std::nullopt);
    // No attempt comes later either.
    queue.advance(std::chrono::seconds(40));
    queue.runUntilIdle();
    EXPECT_EQ(captureService->consentsOpen(), 0u);
    EXPECT_FALSE(model->busy());
  }
  // The next start asks again, and a yes casts.
  startAndWaitInTheDialog();
  captureService->answerConsent(std::nullopt);
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase() << " " << model->detail();
}

// Giving up while the dialog is open (Stop, or the first-picture deadline)
// withdraws the question; the TV got nothing, and the next start asks again.
TEST_F(ConsentFirstTest, GivingUpDuringTheDialogWithdrawsItsQuestion) {
  for (const bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "the first-picture deadline" : "Stop");
    if (!model) create();
    const std::size_t withdrawn = captureService->consentsWithdrawn();
    startAndWaitInTheDialog();
    if (deadline) {
      for (int i = 0; i < 19; ++i) {
        queue.advance(std::chrono::seconds(3));
        sync();
      }
      queue.advance(std::chrono::seconds(4));
      ASSERT_TRUE(queue.runUntil([&] { return model->error() && settled(); }));
    } else {
      stop();
    }
    EXPECT_EQ(captureService->consentsWithdrawn(), withdrawn + 1);
    EXPECT_EQ(captureService->consentsOpen(), 0u);
    EXPECT_FALSE(model->reconnecting());
    expectNothingReachedTheTV();
    startAndWaitInTheDialog();
    stop();
  }
}

// A desktop's dialog cannot be taken away, and giving up never waits for
// it: a Stop or the first-picture deadline while it is open ends the start
// at once, the window says what a start waits for, and the next start takes
// the open dialog's answer as its own instead of asking behind it.
TEST_F(ConsentFirstTest, GivingUpNeverWaitsForTheDialogAndTheNextStartTakesItsAnswer) {
  captureService->asksConsent(true, true);
  create();
  startAndWaitInTheDialog();
  for (const bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "the first-picture deadline" : "Stop");
    EXPECT_EQ(model->detail(), "Réponds dans la fenêtre de partage d’écran du système.");
    if (deadline) {
      for (int i = 0; i < 19; ++i) {
        queue.advance(std::chrono::seconds(3));
        sync();
      }
      queue.advance(std::chrono::seconds(4));
      ASSERT_TRUE(queue.runUntil([&] { return model->error() && settled(); }));
    } else {
      auto stopped = base::spawn(queue, model->stop());
      ASSERT_TRUE(queue.runUntil([&] { return stopped.done(); })) << model->phase();
    }
    EXPECT_FALSE(model->stopping());
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->startUnavailableReason(), std::nullopt);
    EXPECT_EQ(captureService->consentsOpen(), 1u) << "the dialog stays the user's";
    expectNothingReachedTheTV();

    // The next start waits for that same dialog.
    const std::size_t askedAgain = captureService->consentsAskedAgain();
    startAndWaitInTheDialog();
    EXPECT_EQ(captureService->consentsAskedAgain(), askedAgain + 1);
    EXPECT_EQ(captureService->consentsOpen(), 1u) << "no second dialog";
  }
  captureService->answerConsent(std::nullopt);
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase() << " " << model->detail();
  EXPECT_EQ(received("LAUNCH"), 1u);
}

}  // namespace
}  // namespace pelorin::testing
