// The system's sharing dialog of the GNOME Shell's desktop, asked ahead of
// the stream as a cast asks before the TV hears of it: a decline, a question
// let go while the dialog is open (a Stop, a deadline), then a yes whose
// session the stream takes over and whose pictures flow.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/serial_queue.h"
#include "platform/capture/portal/portal_capture_service.h"
#include "support/avahi_daemon.h"
#include "support/process.h"
#include "support/wayland_desktop.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using platform::CaptureError;
using testing::WaylandDesktop;

// The GNOME Shell may take long to show its dialog on a busy machine.
constexpr auto kDialogWait = 150s;

// One answer of askConsent(), from the service's thread.
class Answer {
 public:
  platform::CaptureService::ConsentCompletion completion() {
    return [this](std::optional<CaptureError> refusal) {
      std::lock_guard lock(mutex_);
      answer_ = std::move(refusal);
      changed_.notify_all();
    };
  }
  // Nothing when none came within `limit`.
  std::optional<std::optional<CaptureError>> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return answer_.has_value(); });
    return answer_;
  }
  bool arrived() {
    std::lock_guard lock(mutex_);
    return answer_.has_value();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::optional<CaptureError>> answer_;
};

class Pictures final : public platform::StreamOutput, public platform::StreamDelegate {
 public:
  void didOutputSample(platform::CaptureStream&, const platform::CaptureSample&, platform::StreamOutputType) override {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  void didStopWithError(platform::CaptureStream&, const CaptureError&) override {}
  bool waitFor(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(ConsentDialogWayland, DeclinedThenWithdrawnThenSharedAndTakenOver) {
  std::string whyNot;
  auto desktop = WaylandDesktop::start(whyNot, 1280, 720, WaylandDesktop::Compositor::gnomeShell);
  ASSERT_TRUE(desktop) << whyNot;
  auto client = desktop->showWindow(480, 360);
  ASSERT_TRUE(client->running());
  ASSERT_TRUE(desktop->waitForClient(*client, "FOCUS IN", 60s));

  auto consent = std::make_shared<platform::MemoryConsentStore>();
  platform::PortalCaptureService service(platform::PortalCaptureService::Options{
      .busAddress = desktop->busAddress(), .waylandDisplay = desktop->waylandDisplay(), .consent = consent,
      .choiceLimit = kDialogWait});
  const auto windows = std::get<platform::ShareableContent>(service.readContent()).windows;
  ASSERT_EQ(windows.size(), 1u);
  const auto filter = platform::ContentFilter::ofWindow(windows[0]);

  // Escape in the dialog: the user's own no.
  {
    Answer answer;
    auto request = service.askConsent(filter, answer.completion());
    ASSERT_TRUE(request);
    ASSERT_TRUE(desktop->waitForDialog(*client, 1, kDialogWait)) << "the first dialog";
    EXPECT_FALSE(answer.arrived());
    ASSERT_TRUE(desktop->answerDialog(*client, false, 60s));
    auto declined = answer.wait(60s);
    ASSERT_TRUE(declined && *declined);
    EXPECT_EQ((*declined)->code, platform::kCaptureUserDeclined);
  }
  // Let go while the dialog is open (a Stop, a deadline): the dialog stays
  // the user's to answer, and the question ends with the answer; the
  // desktop's portal then still asks.
  {
    Answer answer;
    auto request = service.askConsent(filter, answer.completion());
    ASSERT_TRUE(desktop->waitForDialog(*client, 2, kDialogWait)) << "the second dialog";
    request.reset();
    EXPECT_FALSE(answer.arrived());
    ASSERT_TRUE(desktop->answerDialog(*client, false, 60s)) << "the dialog stayed";
    auto withdrawn = answer.wait(60s);
    ASSERT_TRUE(withdrawn && *withdrawn);
    EXPECT_EQ((*withdrawn)->code, platform::kCaptureUserStopped);
  }
  // Asked again, the dialog comes back; a yes opens the session that the
  // stream then takes over without asking anything more.
  Answer answer;
  auto request = service.askConsent(filter, answer.completion());
  ASSERT_TRUE(desktop->waitForDialog(*client, 3, kDialogWait))
      << "the portal asks again after a withdrawn dialog; answered: "
      << (answer.arrived() ? (answer.wait(0s)->has_value() ? (*answer.wait(0s))->description : "yes") : "nothing");
  ASSERT_TRUE(desktop->answerDialog(*client, true, 60s));
  auto agreed = answer.wait(60s);
  ASSERT_TRUE(agreed.has_value());
  ASSERT_EQ(*agreed, std::nullopt) << (*agreed)->description;

  base::SerialQueue queue{"app.pelorin.capture"};
  auto pictures = std::make_shared<Pictures>();
  platform::StreamConfiguration configuration;
  configuration.width = 320;
  configuration.height = 180;
  configuration.minimumFrameInterval = base::MediaTime::make(1, 30);
  configuration.scalesToFit = true;
  auto stream = service.makeStream(filter, configuration, pictures);
  stream->addStreamOutput(pictures, platform::StreamOutputType::screen, queue);
  Answer started;
  stream->startCapture(started.completion());
  auto startedAnswer = started.wait(60s);
  ASSERT_TRUE(startedAnswer.has_value());
  EXPECT_EQ(*startedAnswer, std::nullopt);
  kill(client->pid(), SIGUSR1);
  EXPECT_TRUE(pictures->waitFor(1, 60s));
  EXPECT_EQ(desktop->clientSaid(*client, "FOCUS OUT"), 3) << "no dialog after the yes";
  stream->stopCapture([](std::optional<CaptureError>) {});
  request.reset();
}

}  // namespace
}  // namespace pelorin
