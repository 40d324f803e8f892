// The simulated AirPlay receiver on Xorg with the dummy driver: the TV's
// display is a real RandR output, mirroring the main display or beside it.
#include <gtest/gtest.h>

#include "displays/x11/x11_fixture.h"
#include "platform/airplay/sim/sim_airplay_receiver.h"

namespace pelorin {
namespace {

using namespace x11_fixture;
using platform::SimAirPlayReceiver;

class SimReceiverOnXorg : public XorgDummyTest {};

TEST_F(SimReceiverOnXorg, TheTVsDisplayComesMirroringTheMainDisplayOrBesideItAndGoes) {
  struct Case {
    SimAirPlayReceiver::Kind kind;
    bool mirrorsMain;
  } cases[] = {{SimAirPlayReceiver::Kind::entireScreen, true}, {SimAirPlayReceiver::Kind::extended, false}};
  for (const auto& c : cases) {
    DisplayId main = 0;
    for (const auto& d : displays()) {
      if (d.main) main = d.id;
    }
    ASSERT_NE(main, 0u);
    SimAirPlayReceiver receiver(queue, server);
    ASSERT_TRUE(receiver.startMirroring("Salon", c.kind));
    server->refresh();
    const DisplayId id = *receiver.tvDisplay();
    auto tv = server->display(id);
    ASSERT_TRUE(tv);
    EXPECT_EQ(tv->vendor, 0x6161706Cu);
    EXPECT_EQ(tv->model, 0x61697270u);
    EXPECT_EQ(tv->name, "Salon");
    EXPECT_EQ(tv->bounds.width, 1920);
    EXPECT_EQ(tv->bounds.height, 1080);
    EXPECT_EQ(tv->mirrorsId, c.mirrorsMain ? main : 0u);

    receiver.stopMirroring();
    server->refresh();
    EXPECT_FALSE(server->display(id));
  }
}

}  // namespace
}  // namespace pelorin
