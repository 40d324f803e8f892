// The main window's button against the real model on real peers: the fake
// Cast receiver's TLS channel, the receiver simulator, the real sender and
// the simulated capture. The model's timers run on the virtual clock.
// First: the fixture names a member "signals", which Qt's headers turn into a keyword.
#include "model/session/session_fixture.h"

#include <QApplication>
#include "ui/kit/appearance.h"
#include "ui/kit/clock.h"
#include "ui/kit/kit_fixture.h"
#include "ui/windows/content_view.h"

namespace pelorin::windows {
namespace {

class MainWindowSession : public pelorin::testing::CastSessionTest {
 protected:
  void SetUp() override {
    kit::testing::offscreenApplication();
    kit::setKitClock(&clock_);
    kit::setAppearance({});
  }
  void TearDown() override {
    watch_.reset();
    view_.reset();
    CastSessionTest::TearDown();
    kit::setKitClock(nullptr);
  }

  ContentView& page() {
    create();
    view_ = std::make_unique<ContentView>(ContentView::Setup{.model = *model, .queue = queue});
    view_->resize(940, 760);
    view_->show();
    watch_ = std::make_unique<ModelWatch>(*model, [this] {
      view_->refresh();
      const std::string title = button()->text().toStdString();
      if (titles.empty() || titles.back() != title) titles.push_back(title);
    });
    view_->refresh();
    return *view_;
  }
  kit::SketchButton* button() { return view_->sessionBar()->button(); }
  bool ended() { return !model->busy() && !model->stopping() && !model->holdsSession(); }

  std::vector<std::string> titles;
  kit::QueueKitClock clock_{queue, 300000000.5 / 7};
  std::unique_ptr<ContentView> view_;
  std::unique_ptr<ModelWatch> watch_;
};

TEST_F(MainWindowSession, DiffuserThenAnnulerThenArreterThenStopped) {
  ContentView& view = page();
  EXPECT_EQ(button()->text(), "Diffuser");
  ASSERT_TRUE(button()->isEnabled());

  button()->click();
  EXPECT_TRUE(model->busy());
  EXPECT_EQ(button()->text(), "Annuler");
  EXPECT_EQ(button()->kind(), kit::SketchButton::Kind::secondary);
  EXPECT_EQ(view.sessionBar()->mark(), main_status::Mark::spinner);

  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); }));
  EXPECT_EQ(button()->text(), "Arrêter");
  EXPECT_EQ(view.sessionBar()->mark(), main_status::Mark::liveDot);
  EXPECT_EQ(view.sessionBar()->title()->text(), "En direct sur Salon");
  EXPECT_EQ(view.sessionBar()->detail()->text(), "Écran · 1280 × 720");
  EXPECT_EQ(view.hero()->stage(), kit::CastStage::live);

  // The measurements, opened while live, follow the model.
  ASSERT_FALSE(view.sessionBar()->measurements()->isHidden());
  view.sessionBar()->measurements()->click();
  auto* measures = dynamic_cast<DiagnosticsContent*>(view.sheetContent());
  ASSERT_NE(measures, nullptr);
  ASSERT_TRUE(runWithFrames([&] { return !model->stats().empty(); }));
  EXPECT_EQ(measures->stats()->text().toStdString(), model->stats());
  view.setSheet(std::nullopt);

  button()->click();
  ASSERT_TRUE(queue.runUntil([&] { return ended(); }));
  EXPECT_FALSE(model->streaming());
  EXPECT_EQ(button()->text(), "Diffuser");
  EXPECT_EQ(button()->kind(), kit::SketchButton::Kind::primary);
  EXPECT_EQ(view.sessionBar()->mark(), main_status::Mark::idleDot);
  EXPECT_TRUE(tvReadStop());
  EXPECT_EQ(received("STOP"), 1u);
  EXPECT_EQ(titles, (std::vector<std::string>{"Diffuser", "Annuler", "Arrêter", "Arrêt…", "Diffuser"}));
}

TEST_F(MainWindowSession, APressWhileStartingStops) {
  page();
  button()->click();
  ASSERT_TRUE(model->busy());
  ASSERT_FALSE(model->streaming());
  button()->click();
  ASSERT_TRUE(queue.runUntil([&] { return ended(); }));
  // Nothing starts again afterwards: the press stopped rather than started.
  EXPECT_FALSE(happensWithinFrames(30, [&] { return model->busy(); }));
  EXPECT_FALSE(model->reconnection().request);
  EXPECT_EQ(button()->text(), "Diffuser");
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Arrêter"), 0);
}

}  // namespace
}  // namespace pelorin::windows
