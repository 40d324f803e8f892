// The portal capture backend on a headless GNOME desktop that each test
// starts (its consent given by a restore token in the permission store, as
// after the user said yes once), and on a fake portal for the answers the
// GNOME portal never gives. (The real dialog is driven in the window cast's
// end-to-end test, tests/capture/wayland.)
#include "platform/capture/portal/portal_capture_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "base/serial_queue.h"
#include "support/avahi_daemon.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/tree_paths.h"
#include "support/wayland_desktop.h"

namespace pelorin::platform {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::WaylandDesktop;

struct Rgb {
  int r, g, b;
};
// BT.709 limited range of a colour, from the defining formulas.
struct YCbCr {
  double y, cb, cr;
};
YCbCr bt709(Rgb c) {
  const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  const double luma = (kr * c.r + kg * c.g + kb * c.b) / 255.0;
  return {16 + 219 * luma, 128 + 224 * (c.b / 255.0 - luma) / (2 * (1 - kb)),
          128 + 224 * (c.r / 255.0 - luma) / (2 * (1 - kr))};
}
bool hasColour(const video::Picture& picture, int x, int y, Rgb colour) {
  const YCbCr expected = bt709(colour);
  const std::uint8_t* uv = picture.plane(1) + (y / 2) * picture.stride(1) + (x & ~1);
  return std::abs(picture.plane(0)[y * picture.stride(0) + x] - expected.y) <= 3 &&
         std::abs(uv[0] - expected.cb) <= 3 && std::abs(uv[1] - expected.cr) <= 3;
}

class Receiver final : public StreamOutput, public StreamDelegate {
 public:
  void didOutputSample(CaptureStream&, const CaptureSample& sample, StreamOutputType) override {
    std::lock_guard lock(mutex_);
    latest = sample.picture;
    ++count;
    changed_.notify_all();
  }
  void didStopWithError(CaptureStream&, const CaptureError& error) override {
    std::lock_guard lock(mutex_);
    stopped = error;
    changed_.notify_all();
  }
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, done);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<const video::Picture> latest;
  int count = 0;
  std::optional<CaptureError> stopped;
};

StreamConfiguration configuration(int width, int height, bool cursor = false) {
  StreamConfiguration c;
  c.width = width;
  c.height = height;
  c.minimumFrameInterval = base::MediaTime::make(1, 30);
  c.showsCursor = cursor;
  c.scalesToFit = true;
  return c;
}

// Starts a stream and waits for its completion.
std::optional<CaptureError> startStream(CaptureStream& stream) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::optional<CaptureError>> result;
  stream.startCapture([&](std::optional<CaptureError> error) {
    std::lock_guard lock(m);
    result = error;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  if (!cv.wait_for(lock, 60s, [&] { return result.has_value(); })) return CaptureError::of(kCaptureInternal);
  return *result;
}

void stopStream(CaptureStream& stream) {
  stream.stopCapture([](std::optional<CaptureError>) {});
}

// This process's shared-memory mappings (memfd, /dev/shm) of at least `bytes`.
int mappedSharedBuffers(std::uint64_t bytes) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/memfd:") == std::string::npos && line.find("/dev/shm/") == std::string::npos) continue;
    std::uint64_t start = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    range >> std::hex >> start >> dash >> end;
    if (end - start >= bytes) ++count;
  }
  return count;
}

class PortalCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    desktop = WaylandDesktop::start(whyNot);
    ASSERT_TRUE(desktop) << whyNot;
    token = desktop->seedMonitorConsent();
    ASSERT_FALSE(token.empty());
    consent = std::make_shared<MemoryConsentStore>();
    // A short wait for the dialog: with the consent given there is none,
    // and a test that met one would otherwise wait for nobody.
    service = std::make_shared<PortalCaptureService>(PortalCaptureService::Options{
        .busAddress = desktop->busAddress(), .waylandDisplay = desktop->waylandDisplay(), .consent = consent,
        .choiceLimit = 15s});
  }

  ShareableDisplay theDisplay() {
    auto content = service->readContent();
    EXPECT_TRUE(std::holds_alternative<ShareableContent>(content));
    if (!std::holds_alternative<ShareableContent>(content)) return {};
    const auto& displays = std::get<ShareableContent>(content).displays;
    EXPECT_EQ(displays.size(), 1u);
    return displays.empty() ? ShareableDisplay{} : displays.front();
  }

  std::shared_ptr<CaptureStream> startOn(const ShareableDisplay& display, const StreamConfiguration& c) {
    consent->remember(PortalCaptureService::consentKey(ContentFilter::ofDisplay(display)), token);
    auto stream = service->makeStream(ContentFilter::ofDisplay(display), c, receiver);
    stream->addStreamOutput(receiver, StreamOutputType::screen, queue);
    auto error = startStream(*stream);
    EXPECT_EQ(error, std::nullopt) << (error ? error->description : "");
    return stream;
  }

  std::unique_ptr<WaylandDesktop> desktop;
  std::string token;
  std::shared_ptr<MemoryConsentStore> consent;
  std::shared_ptr<PortalCaptureService> service;
  base::SerialQueue queue{"app.pelorin.capture"};
  std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
};

// The client's quadrants arrive, scaled to the stream's size, in BT.709
// NV12; the content lists the compositor's output and the system's chooser
// in place of windows; a second cast asks nothing again (the restore token
// the portal gave back is kept and taken).
TEST_F(PortalCapture, DeliversTheClientsColoursAndReusesTheConsent) {
  const ShareableDisplay display = theDisplay();
  EXPECT_EQ(display.frame, (CaptureRect{0, 0, 1280, 720}));
  EXPECT_FALSE(display.uuid.empty());
  auto content = std::get<ShareableContent>(service->readContent());
  ASSERT_EQ(content.windows.size(), 1u);
  EXPECT_EQ(content.windows[0].windowID, PortalCaptureService::kChooserWindowID);
  EXPECT_EQ(content.windows[0].title, "la fenêtre se choisit au démarrage");
  EXPECT_EQ(content.windows[0].frame, display.frame);

  auto client = desktop->showColour(0, true);
  ASSERT_TRUE(client->running());
  auto stream = startOn(display, configuration(640, 360));
  const auto quadrantsShown = [&] {
    const auto& p = receiver->latest;
    return p && p->width() == 640 && p->height() == 360 && hasColour(*p, 160, 90, {255, 0, 0}) &&
           hasColour(*p, 480, 90, {0, 255, 0}) && hasColour(*p, 160, 270, {0, 0, 255}) &&
           hasColour(*p, 480, 270, {255, 255, 255});
  };
  EXPECT_TRUE(receiver->waitFor(quadrantsShown));
  // The compositor's buffers are read from their files, not kept mapped:
  // kept mapped, the whole pool would stay in the program's resident memory.
  EXPECT_LE(mappedSharedBuffers(1280 * 720 * 4), 1);
  // A still screen sends no pictures, yet is no lost compositor.
  EXPECT_FALSE(receiver->waitFor([&] { return receiver->stopped.has_value(); }, 2 * kStalledStreamLimit));
  stopStream(*stream);
  stream.reset();
  const std::string kept = consent->token(PortalCaptureService::consentKey(ContentFilter::ofDisplay(display)));
  EXPECT_FALSE(kept.empty());

  // Again, with the token the portal gave back: no dialog, pictures flow.
  {
    std::lock_guard lock(receiver->mutex_);
    receiver->latest.reset();
  }
  auto again = service->makeStream(ContentFilter::ofDisplay(display), configuration(320, 180), receiver);
  again->addStreamOutput(receiver, StreamOutputType::screen, queue);
  ASSERT_EQ(startStream(*again), std::nullopt);
  EXPECT_TRUE(receiver->waitFor([&] {
    const auto& p = receiver->latest;
    return p && p->width() == 320 && hasColour(*p, 80, 45, {255, 0, 0}) && hasColour(*p, 240, 135, {255, 255, 255});
  }));
  stopStream(*again);
}

// The pointer comes as metadata beside the pictures: its place on the
// desktop and its image reach the pointer source the overlay reads.
TEST_F(PortalCapture, PointerMetadataReachesThePointerSource) {
  auto client = desktop->showColour(0x808080);
  auto stream = startOn(theDisplay(), configuration(640, 360));
  auto pointer = desktop->movePointer(300, 200);
  auto source = service->portalPointer();
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        auto at = source->location();
        return at && std::abs(at->x - 300) <= 2 && std::abs(at->y - 200) <= 2;
      },
      20s));
  // The client's pointer: a 24 × 24 magenta square, hot spot (2, 3).
  // (The compositor's own pointer may come first, until the client sets its.)
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        auto shown = source->image();
        return shown && shown->width == 24 && shown->hotSpot == DisplayPoint{2, 3};
      },
      20s));
  auto image = source->image();
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 24);
  EXPECT_EQ(image->height, 24);
  EXPECT_EQ(image->hotSpot, (DisplayPoint{2, 3}));
  EXPECT_EQ(std::count(image->pixels.begin(), image->pixels.end(), 0xFFFF00FFu), 24 * 24);
  EXPECT_FALSE(source->warp({10, 10}));
  stopStream(*stream);
}

// A compositor that dies only pauses the stream; the portal leaving the bus
// says nothing to it either: both end the stream as an interrupted
// connection, within the stall limit.
TEST_F(PortalCapture, LostCompositorOrPortalEndsTheStreamAsInterrupted) {
  for (const bool compositor : {true, false}) {
    SCOPED_TRACE(compositor ? "compositor" : "portal");
    if (!desktop) {
      std::string whyNot;
      desktop = WaylandDesktop::start(whyNot);
      ASSERT_TRUE(desktop) << whyNot;
      token = desktop->seedMonitorConsent();
      service = std::make_shared<PortalCaptureService>(PortalCaptureService::Options{
          .busAddress = desktop->busAddress(), .waylandDisplay = desktop->waylandDisplay(), .consent = consent,
          .choiceLimit = 15s});
      receiver = std::make_shared<Receiver>();
    }
    auto client = desktop->showColour(0x00ff00);
    auto stream = startOn(theDisplay(), configuration(320, 180));
    ASSERT_TRUE(receiver->waitFor([&] { return receiver->count > 0; }));
    if (compositor) {
      desktop->killCompositor();
    } else {
      desktop->stopPortal();
    }
    EXPECT_TRUE(receiver->waitFor([&] { return receiver->stopped.has_value(); }, kStalledStreamLimit + 20s));
    EXPECT_EQ(receiver->stopped.value_or(CaptureError::of(kCaptureInternal)).code, kCaptureConnectionInterrupted);
    stream.reset();
    client.reset();
    desktop.reset();
  }
}

// A fake portal of the test's own on a private bus, logging each call.
struct FakePortal {
  explicit FakePortal(std::vector<std::string> options) {
    std::string whyNot;
    bus = testing::PrivateBus::start(whyNot);
    EXPECT_TRUE(bus) << whyNot;
    if (!bus) return;
    std::vector<std::string> command{"env", "DBUS_SESSION_BUS_ADDRESS=" + bus->address(), "/usr/bin/python3",
                                     testing::sourcePath("tests/platform/capture/portal/fake_screen_cast_portal.py"),
                                     log};
    command.insert(command.end(), options.begin(), options.end());
    process = std::make_unique<BackgroundProcess>(command, dir / "fake.log");
    ready = testing::waitUntil([&] { return text().find("READY") != std::string::npos; }, 20s);
  }
  std::string text() const {
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // How many calls of `method` the log holds.
  int calls(const std::string& method) const {
    std::istringstream lines(text());
    int count = 0;
    for (std::string line; std::getline(lines, line);) count += line.rfind(method + " ", 0) == 0;
    return count;
  }

  testing::TempDir dir;
  const std::string log = (dir / "portal.log").string();
  std::unique_ptr<testing::PrivateBus> bus;
  std::unique_ptr<BackgroundProcess> process;
  bool ready = false;
};

// The answer to a consent asked ahead, given on the portal's thread.
class ConsentAnswer {
 public:
  std::function<void(std::optional<CaptureError>)> callback() {
    return [this](std::optional<CaptureError> refusal) {
      std::lock_guard lock(mutex_);
      answer_ = refusal;
      changed_.notify_all();
    };
  }
  bool given() const {
    std::lock_guard lock(mutex_);
    return answer_.has_value();
  }
  // The answer (nullopt inside: a yes), or nothing when none came in 20 s.
  std::optional<std::optional<CaptureError>> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return answer_.has_value(); });
    return answer_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::optional<CaptureError>> answer_;
};

// Asked ahead of its stream, the portal's dialog opens once: a question let
// go while the dialog is open stays the user's to answer, and its session
// closes only after the answer (a GNOME portal whose dialog ends otherwise
// stops working); after a yes the stream takes the open session over,
// without a second session or question.
TEST(PortalCaptureFake, ConsentAskedAheadIsWithdrawnOrTakenOver) {
  const ContentFilter filter = ContentFilter::ofDisplay({7, "uuid-7", {0, 0, 1280, 720}});
  {
    FakePortal portal({"--start-response=-1"});
    ASSERT_TRUE(portal.ready);
    PortalCaptureService service({.busAddress = portal.bus->address(), .choiceLimit = 15s});
    ConsentAnswer answer;
    auto request = service.askConsent(filter, answer.callback());
    ASSERT_TRUE(request);
    ASSERT_TRUE(testing::waitUntil([&] { return portal.calls("Start") == 1; }, 20s)) << portal.text();
    request.reset();
    EXPECT_FALSE(answer.given()) << "the dialog is still open";
    std::ofstream(portal.log + ".answer") << "no\n";
    const auto refusal = answer.wait();
    ASSERT_TRUE(refusal.has_value());
    ASSERT_TRUE(refusal->has_value());
    EXPECT_EQ((*refusal)->code, kCaptureUserStopped);
    ASSERT_TRUE(testing::waitUntil([&] { return portal.calls("Session.Close") == 1; }, 20s)) << portal.text();
    const std::string log = portal.text();
    EXPECT_EQ(portal.calls("Request.Close"), 0) << log;
    EXPECT_LT(log.find("Start.answered"), log.find("Session.Close")) << log;
  }
  {
    FakePortal portal({"--start-response=0"});
    ASSERT_TRUE(portal.ready);
    PortalCaptureService service({.busAddress = portal.bus->address(), .choiceLimit = 15s});
    ConsentAnswer answer;
    auto request = service.askConsent(filter, answer.callback());
    const auto yes = answer.wait();
    ASSERT_TRUE(yes.has_value());
    ASSERT_EQ(*yes, std::nullopt);
    auto receiver = std::make_shared<Receiver>();
    auto stream = service.makeStream(filter, configuration(320, 180), receiver);
    // The fake's PipeWire connection is /dev/null: the stream gets no
    // pictures, but it used the session the yes opened.
    startStream(*stream);
    EXPECT_EQ(portal.calls("CreateSession"), 1) << portal.text();
    EXPECT_EQ(portal.calls("Start"), 1) << portal.text();
    EXPECT_EQ(portal.calls("OpenPipeWireRemote"), 1) << portal.text();
    EXPECT_EQ(portal.calls("Request.Close"), 0) << portal.text();
    stopStream(*stream);
  }
}

// Answers the GNOME portal never gives (a whole screen for a window, no
// window capture, an embedded pointer only) and the refusals, on a fake
// portal of the test's own: what the stream asks for, and how each answer
// ends the start.
TEST(PortalCaptureFake, RequestsAndRefusals) {
  struct Case {
    const char* name;
    bool window;
    int startResponse, sourceTypes, cursorModes, streamType;
    std::optional<int> expected;  // the start's error code; nothing: the portal part succeeds
    const char* asked;            // in SelectSources' options
  };
  const Case cases[] = {
      {"declined in the dialog", false, 1, 3, 7, 1, kCaptureUserDeclined, "cursor_mode=4 multiple=0 persist_mode=2"},
      // The portal's own no: final, never the retried "could not start".
      {"dialog closed otherwise", false, 2, 3, 7, 1, kCaptureSharingRefused, "types=1"},
      {"a whole screen for a window", true, 0, 3, 7, 1, kCaptureSharingRefused, "types=2"},
      {"no window capture at all", true, 0, 1, 7, 1, kCaptureSharingRefused, nullptr},
      {"embedded pointer only", false, 1, 3, 3, 1, kCaptureUserDeclined, "cursor_mode=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whyNot;
    auto bus = testing::PrivateBus::start(whyNot);
    ASSERT_TRUE(bus) << whyNot;
    testing::TempDir dir;
    const std::string log = (dir / "portal.log").string();
    BackgroundProcess fake({"env", "DBUS_SESSION_BUS_ADDRESS=" + bus->address(), "/usr/bin/python3",
                            testing::sourcePath("tests/platform/capture/portal/fake_screen_cast_portal.py"), log,
                            "--start-response=" + std::to_string(c.startResponse),
                            "--source-types=" + std::to_string(c.sourceTypes),
                            "--cursor-modes=" + std::to_string(c.cursorModes),
                            "--stream-type=" + std::to_string(c.streamType)},
                           dir / "fake.log");
    const auto logText = [&] {
      std::ifstream in(log);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    ASSERT_TRUE(testing::waitUntil([&] { return logText().find("READY") != std::string::npos; }, 20s));
    auto consent = std::make_shared<MemoryConsentStore>();
    const ContentFilter filter =
        c.window ? ContentFilter::ofWindow({PortalCaptureService::kChooserWindowID, {}, "", true, std::nullopt})
                 : ContentFilter::ofDisplay({7, "uuid-7", {0, 0, 1280, 720}});
    consent->remember(PortalCaptureService::consentKey(filter), "earlier-token");
    PortalCaptureService service({.busAddress = bus->address(), .consent = consent, .choiceLimit = 15s});
    auto receiver = std::make_shared<Receiver>();
    auto stream = service.makeStream(filter, configuration(320, 180), receiver);
    const auto error = startStream(*stream);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, *c.expected);
    EXPECT_EQ(error->domain, kCaptureErrorDomain);
    EXPECT_FALSE(error->description.empty());
    // Nothing is opened for a refused or declined choice.
    EXPECT_EQ(logText().find("OpenPipeWireRemote"), std::string::npos) << logText();
    if (c.asked) {
      std::istringstream words(c.asked);
      for (std::string word; words >> word;) EXPECT_NE(logText().find(word), std::string::npos) << word << logText();
      EXPECT_NE(logText().find("restore_token=earlier-token"), std::string::npos) << logText();
    } else {
      EXPECT_EQ(logText().find("SelectSources"), std::string::npos) << logText();
    }
  }
}

}  // namespace
}  // namespace pelorin::platform
