// The system's sharing dialog of the GNOME Shell's desktop, asked ahead of
// the stream as a cast asks before the TV hears of it: a decline, a question
// let go while the dialog is open (a Stop, a deadline), the same question
// asked again while it is open, then a yes whose session the stream takes
// over and whose pictures flow; and a program that quits with it open.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>

#include <systemd/sd-bus.h>

#include "base/serial_queue.h"
#include "platform/capture/portal/portal_capture_service.h"
#include "support/avahi_daemon.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tree_paths.h"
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

// Whether `name` has an owner on the desktop's bus.
bool onTheBus(const WaylandDesktop& desktop, const char* name) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return false;
  int owned = 0;
  sd_bus_message* reply = nullptr;
  if (sd_bus_set_address(bus, desktop.busAddress().c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0 &&
      sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         nullptr, &reply, "s", name) >= 0) {
    sd_bus_message_read(reply, "b", &owned);
  }
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return owned != 0;
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
  // Asked again, the dialog comes back. Let go and asked again while it is
  // open, the same dialog answers the new question: a yes opens the session
  // that the stream then takes over without asking anything more.
  Answer givenUp;
  auto request = service.askConsent(filter, givenUp.completion());
  ASSERT_TRUE(desktop->waitForDialog(*client, 3, kDialogWait))
      << "the portal asks again after a withdrawn dialog; answered: "
      << (givenUp.arrived() ? (givenUp.wait(0s)->has_value() ? (*givenUp.wait(0s))->description : "yes") : "nothing");
  request.reset();
  Answer answer;
  request = service.askConsent(filter, answer.completion());
  ASSERT_TRUE(desktop->answerDialog(*client, true, 60s));
  auto agreed = answer.wait(60s);
  EXPECT_FALSE(givenUp.arrived());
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

// A program that quits while its dialog is open ends at once, without an
// answer; the dialog stays the user's, and once the user answered it the
// desktop's portal is still there: the next program's dialog comes and its
// yes shares. (The GNOME portal's backend dies when the dialog's request
// ends any other way, the asking program's connection gone included.)
TEST(ConsentDialogWayland, AProgramQuittingWithTheDialogOpenLeavesItToTheUser) {
  std::string whyNot;
  auto desktop = WaylandDesktop::start(whyNot, 1280, 720, WaylandDesktop::Compositor::gnomeShell);
  ASSERT_TRUE(desktop) << whyNot;
  auto client = desktop->showWindow(480, 360);
  ASSERT_TRUE(desktop->waitForClient(*client, "FOCUS IN", 60s));
  const char* backend = "org.freedesktop.impl.portal.desktop.gnome";

  testing::TempDir dir;
  const auto said = dir.path() / "asker.log";
  std::vector<std::string> command{"env", "-i"};
  for (const std::string& entry : desktop->environment()) command.push_back(entry);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) command.push_back(std::string(name) + "=" + value);
  }
  command.push_back(testing::buildPath("tests/capture/wayland/pelorin_consent_asker"));
  testing::BackgroundProcess asker(command, said);
  ASSERT_TRUE(desktop->waitForDialog(*client, 1, kDialogWait)) << fileText(said);
  ASSERT_NE(fileText(said).find("ASKED"), std::string::npos);
  kill(asker.pid(), SIGTERM);
  ASSERT_TRUE(testing::waitUntil([&] { return !asker.running(); }, 60s));
  EXPECT_NE(fileText(said).find("GONE"), std::string::npos) << fileText(said);
  EXPECT_EQ(fileText(said).find("ANSWERED"), std::string::npos) << fileText(said);

  ASSERT_TRUE(desktop->answerDialog(*client, false, 60s)) << "the dialog stayed";
  EXPECT_TRUE(onTheBus(*desktop, backend));
  platform::PortalCaptureService service(platform::PortalCaptureService::Options{
      .busAddress = desktop->busAddress(), .waylandDisplay = desktop->waylandDisplay(), .choiceLimit = kDialogWait});
  const auto windows = std::get<platform::ShareableContent>(service.readContent()).windows;
  ASSERT_EQ(windows.size(), 1u);
  Answer answer;
  auto request = service.askConsent(platform::ContentFilter::ofWindow(windows[0]), answer.completion());
  ASSERT_TRUE(desktop->waitForDialog(*client, 2, kDialogWait)) << "the next program's dialog";
  ASSERT_TRUE(desktop->answerDialog(*client, true, 60s));
  auto agreed = answer.wait(60s);
  ASSERT_TRUE(agreed.has_value());
  EXPECT_EQ(*agreed, std::nullopt) << (*agreed)->description;
  EXPECT_TRUE(onTheBus(*desktop, backend));
}

}  // namespace
}  // namespace pelorin
