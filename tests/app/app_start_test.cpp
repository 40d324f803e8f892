// The start sequence, the start task and the activation refresh, on a model
// with a simulated network and permission.
#include "app/app_start.h"

#include <gtest/gtest.h>

#include "app/app_fixture.h"

namespace pelorin::app {
namespace {

using screen_access::SimScreenAccess;

struct NoFlush final : StatisticsFlush {
  std::function<void()> flush(std::function<void()> done) override {
    done();
    return [] {};
  }
};

struct Shell final : QuitShell {
  std::optional<int> status;
  bool sheetOpen() const override { return false; }
  void dismissSheets() override {}
  void quitStarted() override {}
  void exit(int code) override { status = code; }
};

class AppStartTest : public ::testing::Test {
 protected:
  explicit AppStartTest(SimScreenAccess::State access = SimScreenAccess::State::granted) : rig(access) {}

  AppStart& make(bool smoke = false) {
    start = std::make_unique<AppStart>(AppStart::Setup{.model = *rig.model,
                                                       .telemetry = telemetry,
                                                       .quit = quit,
                                                       .session = session,
                                                       .smoke = smoke,
                                                       .smokeRun = [this] { ++smokeRuns; },
                                                       .startUpdates = [this] { ++updateStarts; },
                                                       .warmUpPointer = [this] { ++warmUps; }});
    return *start;
  }
  std::size_t browsers() const { return rig.network.browsers().size(); }

  test::ModelRig rig;
  test::RecordingTelemetry telemetry;
  NoFlush flush;
  Shell shell;
  OrderlyQuit quit{rig.queue, flush, shell};
  int stops = 0, smokeRuns = 0, warmUps = 0, updateStarts = 0;
  ModelQuitSession session{*rig.model, rig.queue};
  // The model's own stop, counted as it begins.
  CastModel::ObserverId counting = rig.model->observe([this](CastModel::Property property) {
    if (property == CastModel::Property::stopping && rig.model->stopping()) ++stops;
  });
  std::unique_ptr<AppStart> start;
};

TEST_F(AppStartTest, TheFirstShowingStartsOnceAndEveryShowingRefreshesTheSources) {
  AppStart& start = make();
  start.mainWindowShown();
  rig.queue.runUntilIdle();
  EXPECT_TRUE(rig.model->discovery().running());
  EXPECT_EQ(warmUps, 1);
  EXPECT_EQ(updateStarts, 1);
  ASSERT_EQ(telemetry.received.size(), 1u);
  EXPECT_EQ(telemetry.received[0].type, "App.launched");
  Json::Value payload(Json::objectValue);
  payload["screenAccess"] = true;
  EXPECT_EQ(telemetry.received[0].payload, payload);
  EXPECT_EQ(rig.listing.asked, 1);

  // Closed and shown again: sources again, but no second start.
  const std::size_t searching = browsers();
  start.mainWindowShown();
  rig.queue.runUntilIdle();
  EXPECT_EQ(rig.listing.asked, 2);
  EXPECT_EQ(telemetry.received.size(), 1u);
  EXPECT_EQ(warmUps, 1);
  EXPECT_EQ(updateStarts, 1);
  EXPECT_EQ(browsers(), searching);
  EXPECT_EQ(smokeRuns, 0);
}

// The quit stops a busy session with the model's own stop, once the main
// window has handed it the model; a second quit meanwhile adds no stop.
TEST_F(AppStartTest, TheQuitSeesTheSessionFromTheFirstShowingOn) {
  for (bool shown : {false, true}) {
    SCOPED_TRACE(shown);
    Shell shell;
    OrderlyQuit quit(rig.queue, flush, shell);
    AppStart start({.model = *rig.model, .telemetry = telemetry, .quit = quit, .session = session});
    if (shown) start.mainWindowShown();
    rig.model->setBusy(true);
    stops = 0;
    quit.quit();
    rig.queue.runUntilIdle();
    quit.quit();
    rig.queue.advance(std::chrono::seconds(3));
    EXPECT_EQ(shell.status, 0);
    EXPECT_EQ(stops, shown ? 1 : 0);
    // The stop ended the session: the flags are down again.
    EXPECT_EQ(rig.model->busy(), !shown);
    EXPECT_FALSE(rig.model->stopping());
    rig.model->setBusy(false);
  }
}

TEST_F(AppStartTest, SmokeRunsReplaceTheStartAndNeverRefresh) {
  AppStart& start = make(true);
  start.mainWindowShown();
  start.mainWindowShown();
  start.applicationStateChanged(true);
  start.applicationStateChanged(false);
  start.applicationStateChanged(true);
  rig.queue.runUntilIdle();
  EXPECT_EQ(smokeRuns, 1);
  EXPECT_EQ(browsers(), 0u);
  EXPECT_TRUE(telemetry.received.empty());
  EXPECT_EQ(warmUps, 0);
  EXPECT_EQ(updateStarts, 0);
  EXPECT_EQ(rig.listing.asked, 0);
}

class AppStartWithoutPermission : public AppStartTest {
 protected:
  AppStartWithoutPermission() : AppStartTest(SimScreenAccess::State::denied) {}
};

TEST_F(AppStartWithoutPermission, ActivationRefreshesEvenWhenThePermissionWasMissing) {
  AppStart& start = make();
  start.mainWindowShown();
  rig.queue.runUntilIdle();
  ASSERT_EQ(telemetry.received.size(), 1u);
  EXPECT_EQ(telemetry.received[0].payload["screenAccess"], false);
  EXPECT_EQ(rig.listing.asked, 0) << "no refresh on showing without permission";

  // The user granted it elsewhere; the first state the application reports
  // is where it starts, not an activation.
  rig.access.setState(SimScreenAccess::State::granted);
  start.applicationStateChanged(true);
  rig.queue.runUntilIdle();
  EXPECT_EQ(rig.listing.asked, 0);
  EXPECT_FALSE(rig.model->permitted());

  start.applicationStateChanged(false);
  start.applicationStateChanged(true);
  rig.queue.runUntilIdle();
  EXPECT_TRUE(rig.model->permitted());
  EXPECT_EQ(rig.listing.asked, 1);
  // Staying active is no new activation.
  start.applicationStateChanged(true);
  rig.queue.runUntilIdle();
  EXPECT_EQ(rig.listing.asked, 1);
}

}  // namespace
}  // namespace pelorin::app
