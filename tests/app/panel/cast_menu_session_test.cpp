// A cast started and stopped through the panel's button, against the fake
// receiver's TLS channel and the receiver simulator's UDP on loopback.
// First: the session fixture names a member as Qt's `signals` keyword.
#include "model/session/session_fixture.h"
// clang-format off
#include <QTest>

#include "app/cast_menu_panel.h"
// clang-format on
#include "ui/kit/clock.h"
#include "ui/kit/kit_fixture.h"

namespace pelorin::testing {
namespace {

class PanelCastTest : public CastSessionTest {
 protected:
  void SetUp() override {
    kit::testing::offscreenApplication();
    kit::setKitClock(&clock);
  }
  void TearDown() override {
    panel.reset();
    refresh.reset();
    CastSessionTest::TearDown();
    kit::setKitClock(nullptr);
  }

  // The button's title after each refresh, repeats dropped.
  void recordTitles() {
    refresh->subscribe([this] {
      const std::string title = panel->primaryButton()->text().toStdString();
      if (titles.empty() || titles.back() != title) titles.push_back(title);
    });
  }
  void click() { QTest::mouseClick(panel->primaryButton(), Qt::LeftButton); }

  kit::QueueKitClock clock{queue, 300000000.5 / 7};
  std::unique_ptr<app::ModelRefresh> refresh;
  std::unique_ptr<app::CastMenuPanel> panel;
  std::vector<std::string> titles;
};

TEST_F(PanelCastTest, DiffuserAnnulerArreterArretDiffuser) {
  create();
  refresh = std::make_unique<app::ModelRefresh>(queue, *model);
  panel = std::make_unique<app::CastMenuPanel>(*refresh, queue, app::PanelActions{},
                                               app::PanelSettings{.store = defaults});
  titles.push_back(panel->primaryButton()->text().toStdString());
  recordTitles();
  ASSERT_TRUE(panel->primaryButton()->isEnabled());

  click();
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase();
  queue.runUntilIdle();
  EXPECT_FALSE(panel->summary()->isHidden());
  EXPECT_EQ(panel->summary()->text().toStdString(), "Écran · 1280 × 720 · son sur la télé");
  EXPECT_EQ(panel->hero()->stage(), kit::CastStage::live);
  ASSERT_TRUE(simulator.waitForFrames(0, 1));

  click();
  ASSERT_TRUE(queue.runUntil([&] { return !model->busy() && !model->stopping() && !model->holdsSession(); }));
  queue.runUntilIdle();
  EXPECT_EQ(titles, (std::vector<std::string>{"Diffuser", "Annuler", "Arrêter", "Arrêt…", "Diffuser"}));
  EXPECT_TRUE(panel->summary()->isHidden());
  // The TV was told to stop the mirroring application (it reads on its own thread).
  EXPECT_TRUE(tvReadStop());
  EXPECT_EQ(received("STOP"), 1u);
}

}  // namespace
}  // namespace pelorin::testing
