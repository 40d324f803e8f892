/*
 * Checks the bridge between the model and its views: a change only posts a refresh, and the next
 * run of the queue calls each subscriber once, however many changes came before.
 */
#include "app/model_refresh.h"

#include <gtest/gtest.h>

#include "app_fixture.h"

namespace pelorin::app {
namespace {

TEST(ModelRefreshTest, ManyChangesInOneTurnGiveOneRefreshPerView) {
  test::ModelRig rig;
  ModelRefresh refresh(rig.queue, *rig.model);
  int first = 0, second = 0;
  refresh.subscribe([&] { ++first; });
  refresh.subscribe([&] { ++second; });

  rig.model->setPhase("Connexion");
  rig.model->setDetail("Salon");
  rig.model->setBusy(true);
  EXPECT_EQ(first, 0) << "views refresh after the turn, not inside the model's write";
  rig.queue.runUntilIdle();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);

  rig.model->setBusy(false);
  rig.queue.runUntilIdle();
  EXPECT_EQ(first, 2);
  rig.queue.runUntilIdle();
  EXPECT_EQ(first, 2) << "no change, no refresh";
}

TEST(ModelRefreshTest, DiscoveryNoticesRefreshToo) {
  test::ModelRig rig;
  ModelRefresh refresh(rig.queue, *rig.model);
  int refreshes = 0;
  refresh.subscribe([&] { ++refreshes; });
  rig.model->discovery().setDevices({CastDevice{.id = "tv", .name = "Salon"}});
  rig.queue.runUntilIdle();
  EXPECT_EQ(refreshes, 1);
}

TEST(ModelRefreshTest, AViewMayLeaveDuringARefreshAndAGoneBridgeDeliversNothing) {
  test::ModelRig rig;
  int kept = 0, left = 0;
  {
    ModelRefresh refresh(rig.queue, *rig.model);
    // Declared before the lambda, which holds it by reference and reads it only in a refresh,
    // after subscribe() has filled it in.
    ModelRefresh::SubscriptionId leaving = 0;
    leaving = refresh.subscribe([&] {
      ++left;
      refresh.unsubscribe(leaving);
    });
    refresh.subscribe([&] { ++kept; });
    rig.model->setPhase("a");
    rig.queue.runUntilIdle();
    rig.model->setPhase("b");
    rig.queue.runUntilIdle();
    // The change to "a" reached both views and the change to "b" only the one that stayed, hence 1
    // and 2.
    EXPECT_EQ(left, 1);
    EXPECT_EQ(kept, 2);
    rig.model->setPhase("c");  // posted, then the bridge goes
  }
  // The refresh posted for "c" is still in the queue but must not touch the destroyed bridge, so
  // the count stays at 2.
  rig.queue.runUntilIdle();
  EXPECT_EQ(kept, 2);
  rig.model->setPhase("d");  // observers were removed with the bridge
  rig.queue.runUntilIdle();
}

}  // namespace
}  // namespace pelorin::app
