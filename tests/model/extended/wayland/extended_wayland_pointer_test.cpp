// The enlarged pointer and the consent to virtual monitors on a headless
// GNOME desktop, through the real model: one extended screen, a window of
// known colour on it whose pointer is a 24 × 24 magenta square (hot spot
// (2, 3)), the pointer put on the screen by the compositor's remote
// desktop; the receiver simulator's frames decode with the pointer drawn at
// 150 % where the pointer is, wherever the screen sits on the desktop.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "capture/patient_encoder.h"
#include "model/extended/extended_fixture.h"
#include "platform/capture/portal/portal_capture_service.h"
#include "platform/display/portal/gnome_virtual_consent.h"
#include "platform/display/portal/mutter_display_config.h"
#include "platform/display/portal/portal_display_server.h"
#include "support/avahi_daemon.h"
#include "support/event_wait.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wayland_desktop.h"

namespace pelorin::testing {
namespace {

struct ScreenPlace {
  std::string connector;
  int x = 0, y = 0, width = 0, height = 0;
};

class WaylandPointerTest : public ExtendedSessionTest {
 protected:
  void SetUp() override {
    std::string whyNot;
    desktop = WaylandDesktop::start(whyNot);
    ASSERT_TRUE(desktop) << whyNot;
    layout = platform::MutterDisplayConfig::connect(desktop->busAddress(), whyNot);
    ASSERT_TRUE(layout) << whyNot;
    auto monitors = std::make_shared<platform::VirtualMonitors>();
    server = platform::PortalDisplayServer::connect(
        queue, {.busAddress = desktop->busAddress(), .desktop = "GNOME", .monitors = monitors, .consent = consent},
        whyNot);
    ASSERT_TRUE(server) << whyNot;
    installDesktop(server);
    auto portal = std::make_shared<platform::PortalCaptureService>(platform::PortalCaptureService::Options{
        .busAddress = desktop->busAddress(),
        .waylandDisplay = desktop->waylandDisplay(),
        .consent = consent,
        .choiceLimit = 15s,
        .virtualMonitors = monitors});
    service = portal;
    // As the program wires it: the streams' pointer, placed by the
    // process's display service.
    portal->portalPointer()->followDisplays(nullptr);
    pointer = portal->portalPointer();
    pointerDisplays = nullptr;
    encoderFactory = patientEncoders();
    environment = {{"ORVANTA_NO_AUDIO", "1"}};
  }

  void TearDown() override {
    ExtendedSessionTest::TearDown();
    mover.reset();
    clients.clear();
    server.reset();
    layout.reset();
    desktop.reset();
  }

  std::vector<ScreenPlace> placed() {
    std::vector<ScreenPlace> list;
    auto state = layout->read();
    if (!state) return list;
    for (const auto& logical : state->logicalMonitors) {
      const auto [width, height] = state->logicalSize(logical);
      list.push_back({logical.connectors.front(), logical.x, logical.y, width, height});
    }
    return list;
  }

  // The session's one screen as the compositor places it.
  std::optional<ScreenPlace> screen() {
    if (!model || model->liveDisplayIDs().size() != 1) return std::nullopt;
    for (const auto& p : placed()) {
      if (platform::PortalDisplayServer::idOf(p.connector) == model->liveDisplayIDs().front()) return p;
    }
    return std::nullopt;
  }

  // Moves the clock by 33 ms and serves the sockets until `event` came
  // (`done`); the windows show their picture again each round (a still
  // monitor sends none).
  ::testing::AssertionResult serve(std::string_view event, const std::function<bool()>& done) {
    return waitForEvent(event, done, [&] {
      for (const auto& client : clients) kill(client->pid(), SIGUSR2);
      queue.advance(33ms);
      queue.runUntil(done, 30ms);
    });
  }

  // Live on one full HD screen placed at `side`, the pointer at its default 150 %.
  void live(DisplayPosition side) {
    extended(1, "fullHD1080", 100);
    ASSERT_EQ(model->cursorPercent(), 150);
    model->setPlacement(side);
    started = startSelected();
    // Each session's stream starts the simulator's frames anew.
    serve("the TV's first picture", [&] { return model->error() || (model->streaming() && !simulator.frames(0).empty()); });
    ASSERT_TRUE(model->streaming() && !simulator.frames(0).empty())
        << model->phase() << " / " << model->error().value_or("");
    ASSERT_TRUE(serve("the screen's placement", [&] { return !model->settling(); }));
    ASSERT_TRUE(screen());
  }

  void stopTheSession() {
    stopOnTheClock();
    model.reset();
    mover.reset();
    clients.clear();
  }

  // This session's last picture on the TV, decoded to RGB (1920 × 1080).
  std::vector<unsigned char> lastPicture() {
    TempDir temp;
    const std::string stream = (temp / "tv.h264").string(), shown = (temp / "tv.rgb").string();
    {
      std::ofstream out(stream, std::ios::binary);
      for (const auto& frame : simulator.frames(0)) {
        out.write(reinterpret_cast<const char*>(frame.payload.data()), std::streamsize(frame.payload.size()));
      }
    }
    const auto decoded =
        runProcess({"ffmpeg", "-v", "error", "-i", stream, "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", shown});
    EXPECT_EQ(decoded.exitCode, 0) << decoded.errors;
    std::ifstream in(shown, std::ios::binary);
    std::vector<unsigned char> rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t kPicture = 1920 * 1080 * 3;
    if (rgb.size() < kPicture) return {};
    return {rgb.end() - static_cast<std::ptrdiff_t>(kPicture), rgb.end()};
  }

  // With a dark window on the session's screen and the pointer at
  // (400, 300) on it: the TV shows the 36 × 36 magenta square of the
  // pointer at 150 %, its hot spot at the same place of the picture (the
  // screen fills it), and no magenta elsewhere.
  void expectThePointerOnTheTV() {
    const auto on = screen();
    ASSERT_TRUE(on);
    SCOPED_TRACE(::testing::Message() << on->connector << " at " << on->x << "," << on->y);
    if (clients.empty()) {
      clients.push_back(desktop->showColour(0x202020, false, std::pair{on->x, on->y}));
      ASSERT_TRUE(desktop->waitForClient(*clients.back(), "SHOWN 1920x1080", 60s));
    }
    if (!mover) mover = desktop->movePointer(400, 300, on->connector);
    // The overlay has drawn the window's pointer on the screen's tile, as
    // the screen's own stream reports it...
    auto cursor = model->liveCapture()->cursor();
    ASSERT_TRUE(serve("the window's pointer drawn on the screen's tile", [&] {
      const auto drawn = cursor->drawn();
      const auto shape = cursor->shape();
      return drawn && drawn->visible && shape && shape->image->width == 24 &&
             std::count(shape->image->pixels.begin(), shape->image->pixels.end(), 0xFFFF00FFu) == 24 * 24 &&
             std::abs(drawn->location.x - (on->x - originOfMain().x + 400)) <= 2 &&
             std::abs(drawn->location.y - (on->y - originOfMain().y + 300)) <= 2;
    })) << describe(*cursor);
    // ...and those pictures have reached the TV.
    const std::size_t now = simulator.frames(0).size();
    ASSERT_TRUE(serve("ten more pictures on the TV", [&] { return simulator.frames(0).size() >= now + 10; }));

    const auto rgb = lastPicture();
    ASSERT_FALSE(rgb.empty());
    int inside = 0, outside = 0;
    for (int y = 0; y < 1080; ++y) {
      for (int x = 0; x < 1920; ++x) {
        const unsigned char* px = rgb.data() + (static_cast<std::size_t>(y) * 1920 + x) * 3;
        if (!(px[0] > 180 && px[1] < 90 && px[2] > 180)) continue;
        // The square spans (400 − 3, 300 − 4.5) to 36 pixels further.
        (x >= 390 && x < 440 && y >= 290 && y < 340 ? inside : outside) += 1;
      }
    }
    // Well above the 24 × 24 = 576 pixels of the pointer at its own size.
    EXPECT_GE(inside, 900);
    EXPECT_LE(inside, 36 * 36 + 200);
    EXPECT_EQ(outside, 0);
  }

  std::string describe(const CursorOverlay& cursor) {
    std::ostringstream out;
    const auto at = pointer->location();
    const auto drawn = cursor.drawn();
    const auto shape = cursor.shape();
    out << "pointer " << (at ? std::to_string(at->x) + "," + std::to_string(at->y) : "none") << "; drawn "
        << (drawn ? std::to_string(drawn->location.x) + "," + std::to_string(drawn->location.y) +
                        (drawn->visible ? " visible" : " hidden")
                  : "none")
        << "; shape " << (shape ? std::to_string(shape->image->width) : "none") << "; main at " << originOfMain().x
        << "," << originOfMain().y;
    return out.str();
  }

  // The main display's corner in the compositor's coordinates.
  platform::DisplayPoint originOfMain() {
    auto state = layout->read();
    if (!state) return {};
    for (const auto& logical : state->logicalMonitors) {
      if (logical.primary) return {static_cast<double>(logical.x), static_cast<double>(logical.y)};
    }
    return {};
  }

  std::shared_ptr<platform::MemoryConsentStore> consent = std::make_shared<platform::MemoryConsentStore>();
  std::unique_ptr<WaylandDesktop> desktop;
  std::unique_ptr<platform::MutterDisplayConfig> layout;
  std::shared_ptr<platform::PortalDisplayServer> server;
  std::vector<std::unique_ptr<BackgroundProcess>> clients;
  std::unique_ptr<BackgroundProcess> mover;
  base::Handle<> started;
};

// Left of and above the desktop, the compositor's coordinates start at the
// screen, not at the main display.
TEST_F(WaylandPointerTest, ThePointerIsOnTheTVOnAScreenLeftOfOrAboveTheDesktop) {
  for (const DisplayPosition side : {DisplayPosition::left, DisplayPosition::above}) {
    SCOPED_TRACE(side == DisplayPosition::left ? "left" : "above");
    live(side);
    if (HasFatalFailure()) return;
    expectThePointerOnTheTV();
    if (HasFatalFailure()) return;
    stopTheSession();
  }
}

// The screen moves while casting: the pointer follows it.
TEST_F(WaylandPointerTest, ThePointerFollowsAScreenMovedWhileCasting) {
  live(DisplayPosition::right);
  if (HasFatalFailure()) return;
  expectThePointerOnTheTV();
  if (HasFatalFailure()) return;
  const ScreenPlace desk = placed().front().connector == screen()->connector ? placed().back() : placed().front();
  model->setPlacement(DisplayPosition::below);
  // Neither the window nor the compositor's remote pointer goes with the
  // screen: new ones on its new place.
  mover.reset();
  clients.clear();
  queue.advance(150ms);
  ASSERT_TRUE(serve("the screen placed below the desktop", [&] {
    const auto on = screen();
    return !model->settling() && on && on->y >= desk.y + desk.height;
  }));
  expectThePointerOnTheTV();
}

class WaylandConsentTest : public WaylandPointerTest {
 protected:
  // The start made its screen, and the slot keeps a consent of its own that
  // the portal can restore.
  void expectAFreshConsentKept(const std::string& stale) {
    EXPECT_FALSE(model->error());
    const std::string kept = consent->token("virtual:0");
    EXPECT_NE(kept, stale);
    EXPECT_TRUE(platform::gnomeConsentRestorable(desktop->busAddress(), kept));
  }
};

constexpr char kStale[] = "0f0e0d0c-0b0a-4908-8706-050403020100";

// A consent the slot keeps but the permission store lost would make the
// portal ask in its dialog, which offers no virtual monitor: a fresh one
// takes its place, the start makes the screen, and the slot keeps the
// token the portal gave back.
TEST_F(WaylandConsentTest, AConsentThePermissionStoreLostIsReplaced) {
  ASSERT_FALSE(platform::gnomeConsentRestorable(desktop->busAddress(), kStale));
  consent->remember("virtual:0", kStale);
  live(DisplayPosition::right);
  if (HasFatalFailure()) return;
  expectAFreshConsentKept(kStale);
}

// Restore data the store holds under a "yes" that the portal cannot turn
// into a virtual monitor, in gdbus's text.
struct Unrestorable {
  const char* what;
  const char* data;
};

class WaylandUnrestorableConsentTest : public WaylandConsentTest,
                                       public ::testing::WithParamInterface<Unrestorable> {
 protected:
  // The permission store's entry for `token`, as the portal would have
  // written it, with `data` as its restore data.
  void plant(const std::string& token, const std::string& data) {
    const std::vector<std::string> store = {"gdbus", "call", "--address", desktop->busAddress(), "--dest",
                                            "org.freedesktop.impl.portal.PermissionStore", "--object-path",
                                            "/org/freedesktop/impl/portal/PermissionStore", "--method"};
    auto call = [&](std::vector<std::string> rest) {
      auto argv = store;
      argv.insert(argv.end(), rest.begin(), rest.end());
      const auto result = runProcess(argv);
      EXPECT_EQ(result.exitCode, 0) << result.errors;
    };
    call({"org.freedesktop.impl.portal.PermissionStore.SetPermission", "screencast", "true", token, "", "['yes']"});
    call({"org.freedesktop.impl.portal.PermissionStore.SetValue", "screencast", "true", token, data});
  }
};

// The portal would show its dialog, which offers no virtual monitor: a
// fresh consent takes the token's place, and this start and the next make
// the screen without a dialog.
TEST_P(WaylandUnrestorableConsentTest, IsReplacedAndEveryStartMakesTheScreen) {
  plant(kStale, GetParam().data);
  if (HasFailure()) return;
  consent->remember("virtual:0", kStale);
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(::testing::Message() << "start " << start);
    live(DisplayPosition::right);
    if (HasFatalFailure()) return;
    expectAFreshConsentKept(kStale);
    stopTheSession();
  }
}

INSTANTIATE_TEST_SUITE_P(
    , WaylandUnrestorableConsentTest,
    ::testing::Values(
        Unrestorable{"AScreenThatIsGone",
                     "<('GNOME', uint32 1, <(int64 1, int64 1, [(uint32 0, uint32 1, <'Gone:Screen:0x01'>)])>)>"},
        Unrestorable{"AnOlderFormat", "<('GNOME', uint32 0, <(int64 1, int64 1, [(uint32 0, uint32 4, <true>)])>)>"},
        Unrestorable{"AnotherPortal", "<('KDE', uint32 1, <(int64 1, int64 1, [(uint32 0, uint32 4, <true>)])>)>"},
        Unrestorable{"NoStream", "<('GNOME', uint32 1, <(int64 1, int64 1, @a(uuv) [])>)>"}),
    [](const ::testing::TestParamInfo<Unrestorable>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace pelorin::testing
