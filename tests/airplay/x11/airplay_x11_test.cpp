// The AirPlay engine's display transaction on Xorg with the dummy driver,
// read back with xrandr.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>

#include "airplay/airplay_arrangement.h"
#include "airplay/airplay_session.h"
#include "airplay/airplay_fixtures.h"
#include "displays/display_arrangement.h"
#include "displays/display_events.h"
#include "displays/x11/x11_fixture.h"
#include "platform/canvas/sim/sim_canvas.h"

namespace pelorin {
namespace {

using namespace x11_fixture;
using airplay_fixtures::transactionCount;
using AirPlay::Mirror;
using AirPlay::Plan;
using ArrangementError = DisplayArrangement::ArrangementError;
using platform::ConfigureOption;
using platform::DisplayId;
using namespace std::chrono_literals;

// Output name → "WxH+X+Y" of every output that shows a picture, from `xrandr --query`.
using Geometry = std::map<std::string, std::string>;

// Digits, "x", digits, "+", digits, "+", digits.
bool isGeometry(const std::string& text) {
  std::size_t at = 0;
  for (char separator : {'x', '+', '+', '\0'}) {
    const std::size_t digits = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == digits) return false;
    if (separator == '\0') return at == text.size();
    if (at == text.size() || text[at++] != separator) return false;
  }
  return false;
}

class AirPlayXorgTest : public XorgDummyTest {
 protected:
  Geometry query() {
    Geometry result;
    std::istringstream lines(xrandr({"--query"}));
    std::string text;
    while (std::getline(lines, text)) {
      // "NAME connected [primary ]WxH+X+Y …"
      std::istringstream words(text);
      std::string name, state, geometry;
      words >> name >> state >> geometry;
      if (geometry == "primary") words >> geometry;
      if (state == "connected" && isGeometry(geometry)) result[name] = geometry;
    }
    return result;
  }

  // Our display number of an output.
  DisplayId id(const std::string& output) {
    for (const auto& d : displays()) {
      if (d.name == output) return d.id;
    }
    ADD_FAILURE() << "no display " << output;
    return 0;
  }

  // Three outputs side by side: DUMMY0 (main), DUMMY1 and DUMMY2.
  void threeOutputs() {
    for (const char* output : {"DUMMY1", "DUMMY2"}) xrandr({"--addmode", output, "1920x1080"});
    xrandr({"--output", "DUMMY1", "--mode", "1920x1080", "--pos", "1920x0"});
    xrandr({"--output", "DUMMY2", "--mode", "1920x1080", "--pos", "3840x0"});
    ASSERT_EQ(query(), (Geometry{{"DUMMY0", "1920x1080+0+0"},
                                 {"DUMMY1", "1920x1080+1920+0"},
                                 {"DUMMY2", "1920x1080+3840+0"}}));
  }
};

TEST_F(AirPlayXorgTest, CreationRecordsTheOutputsPlaces) {
  xrandr({"--addmode", "DUMMY1", "1280x720"});
  xrandr({"--output", "DUMMY1", "--mode", "1280x720", "--pos", "1920x360"});
  AirPlayArrangement arrangement(server);
  const DisplayId main = id("DUMMY0"), side = id("DUMMY1");
  EXPECT_EQ(arrangement.macMain(), main);
  EXPECT_EQ(arrangement.macBefore(),
            (std::map<std::uint32_t, Rect>{{main, {0, 0, 1920, 1080}}, {side, {1920, 360, 1280, 720}}}));
}

TEST_F(AirPlayXorgTest, PlanMovesOneOutputAndMirrorsAnother) {
  threeOutputs();
  AirPlayArrangement arrangement(server);
  const DisplayId d0 = id("DUMMY0"), d1 = id("DUMMY1"), d2 = id("DUMMY2");
  const auto count = transactionCount();
  Plan plan{{}, Mirror{d2, d0}, {{d1, {-1920, 0}}, {d0, {0, 0}}}};
  EXPECT_TRUE(arrangement.configure(plan, {}, ConfigureOption::forAppOnly));
  EXPECT_EQ(transactionCount(), count + 1);
  // The screen starts at the left edge of DUMMY1; the mirror pair shares one place.
  EXPECT_EQ(query(), (Geometry{{"DUMMY0", "1920x1080+1920+0"},
                               {"DUMMY1", "1920x1080+0+0"},
                               {"DUMMY2", "1920x1080+1920+0"}}));
  std::map<std::string, AirPlayDisplay> byName;
  for (auto& d : AirPlayArrangement::onlineDisplays(*server)) byName[d.name.value_or("")] = d;
  EXPECT_EQ(byName["DUMMY1"].bounds, (Rect{-1920, 0, 1920, 1080}));
  EXPECT_EQ(byName["DUMMY2"].mirrorsID, d0);
  EXPECT_TRUE(byName["DUMMY0"].main);

  // And back: the copy released beside the others.
  Plan back{{d2}, {}, {{d1, {1920, 0}}, {d2, {3840, 0}}, {d0, {0, 0}}}};
  EXPECT_TRUE(arrangement.configure(back, {}, ConfigureOption::forSession));
  EXPECT_EQ(query(), (Geometry{{"DUMMY0", "1920x1080+0+0"},
                               {"DUMMY1", "1920x1080+1920+0"},
                               {"DUMMY2", "1920x1080+3840+0"}}));
}

TEST_F(AirPlayXorgTest, FailingCallLeavesTheServerAsItWas) {
  threeOutputs();
  AirPlayArrangement arrangement(server);
  const DisplayId d0 = id("DUMMY0"), d1 = id("DUMMY1"), d2 = id("DUMMY2");
  const auto before = query();
  const auto count = transactionCount();
  // DUMMY1 has no such mode: the mode call fails after the release was
  // asked for, and before the mirror and the moves.
  platform::DisplayMode missing{0x7fff, 640, 400, 640, 400, 60};
  try {
    arrangement.configure({{d2}, Mirror{d2, d0}, {{d1, {-1920, 0}}, {d0, {0, 0}}}}, {{d1, missing}},
                          ConfigureOption::forAppOnly);
    ADD_FAILURE() << "no error";
  } catch (const ArrangementError& e) {
    EXPECT_EQ(e, ArrangementError::configuration(platform::kDisplayIllegalArgument));
  }
  EXPECT_EQ(query(), before);
  EXPECT_EQ(transactionCount(), count);
}

// A copy takes its master's size; leaving the mirror set gives it its own
// mode back.
TEST_F(AirPlayXorgTest, LeavingAMirrorSetPutsBackTheCopysOwnMode) {
  xrandr({"--addmode", "DUMMY1", "1280x720"});
  xrandr({"--addmode", "DUMMY1", "1920x1080"});
  xrandr({"--addmode", "DUMMY2", "1920x1080"});
  xrandr({"--output", "DUMMY1", "--mode", "1280x720", "--pos", "1920x0"});
  xrandr({"--output", "DUMMY2", "--mode", "1920x1080", "--pos", "3200x0"});
  AirPlayArrangement arrangement(server);
  const DisplayId d0 = id("DUMMY0"), d1 = id("DUMMY1"), d2 = id("DUMMY2");

  arrangement.configure({{}, Mirror{d1, d2}, {}}, {}, ConfigureOption::forAppOnly);
  EXPECT_EQ(query()["DUMMY1"], "1920x1080+3200+0");
  arrangement.configure({{d1}, {}, {{d1, {1920, 0}}, {d0, {0, 0}}}}, {}, ConfigureOption::forSession);
  EXPECT_EQ(query()["DUMMY1"], "1280x720+1920+0");
}

// The lab's rehearsal on real outputs: the fake TV, the canvas and the
// session's plans never move the main output away from the screen's left
// edge (the user's windows stay on it, out from under the canvas), and the
// end puts its mode and place back.
TEST_F(AirPlayXorgTest, TheLabRehearsalLeavesTheMainOutputUnderTheWindowsAndPutsItBack) {
  xrandr({"--addmode", "DUMMY0", "1280x720"});
  xrandr({"--output", "DUMMY0", "--mode", "1280x720", "--pos", "0x0"});
  ASSERT_EQ(query(), (Geometry{{"DUMMY0", "1280x720+0+0"}}));
  server->refresh();
  queue.runUntilIdle();
  auto arrangement = std::make_shared<AirPlayArrangement>(server);
  AirPlay::DisplaySet present;
  for (const auto& d : AirPlayArrangement::onlineDisplays(*server)) present.insert(d.id);
  platform::VirtualDisplayDescriptor descriptor;
  descriptor.name = AirPlay::canvasName();
  descriptor.vendor = AirPlay::ownVendor;
  descriptor.product = 2;
  descriptor.serial = 7;
  auto canvas = server->createVirtualDisplay(descriptor);
  ASSERT_TRUE(canvas && canvas->applySettings({false, 0, {{1920, 1080, 60}}}));

  AirPlaySession::Services services;
  services.queue = &queue;
  services.displays = server;
  services.canvas = std::make_shared<platform::SimCanvasService>(server, queue);
  services.bundleIdentifier = "app.pelorin.mac.lab";
  services.fakeSwitch = "1";
  auto session = AirPlaySession::make(services, canvas->displayId(), {}, arrangement, AirPlaySession::kFakeTVName,
                                      present, false);
  // Virtual time in steps, each followed by what the X server tells.
  auto pass = [&](std::string_view event, const std::function<bool()>& done) {
    return testing::waitForEvent(event, done, [&] {
      queue.advance(100ms);
      queue.runUntil([] { return false; }, 5ms);
    });
  };
  ASSERT_TRUE(pass("the mirror on the canvas", [&] { return session->link() == AirPlayLink::mirroringCanvas; }));
  const Geometry during = query();
  ASSERT_TRUE(during.contains("DUMMY0"));
  EXPECT_TRUE(during.at("DUMMY0").ends_with("+0+0")) << during.at("DUMMY0");

  session->halt();
  auto stop = base::spawn(queue, session->stopTransaction());
  ASSERT_TRUE(pass("the transaction's stop", [&] { return stop.done(); }));
  session->closeWindow();
  session->removeFakeTV();
  canvas.reset();
  auto restore = base::spawn(queue, session->restoreMacPlaces());
  ASSERT_TRUE(pass("the computer's screens back in place", [&] { return restore.done(); }));
  EXPECT_EQ(query(), (Geometry{{"DUMMY0", "1280x720+0+0"}}));
}

// Xvfb has one output; our displays there are monitors over room of the
// screen, which cannot take part in a mirror set.
TEST_F(X11DisplayTest, XvfbCannotMirrorAndTheFailedCompletionChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(startXvfbWithRoomOnTheRight());
  AirPlayArrangement arrangement(server);
  platform::VirtualDisplayDescriptor descriptor;
  descriptor.name = AirPlay::canvasName();
  descriptor.vendor = AirPlay::ownVendor;
  descriptor.product = 1;
  descriptor.serial = 1;
  auto canvas = server->createVirtualDisplay(descriptor);
  ASSERT_TRUE(canvas && canvas->applySettings({false, 0, {{1920, 1080, 60}}}));
  ASSERT_TRUE(arrangement.macMain());
  const auto before = monitors();
  const auto count = transactionCount();
  try {
    arrangement.configure({{}, AirPlay::Mirror{canvas->displayId(), *arrangement.macMain()}, {}}, {},
                          ConfigureOption::forAppOnly);
    ADD_FAILURE() << "mirrored on Xvfb";
  } catch (const ArrangementError& e) {
    EXPECT_EQ(e, ArrangementError::configuration(platform::kDisplayNotImplemented));
  }
  EXPECT_EQ(monitors(), before);
  EXPECT_EQ(transactionCount(), count);
}

}  // namespace
}  // namespace pelorin
