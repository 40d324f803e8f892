// The main window's TV step on a simulated model and network: the chips'
// lines and names, one write per click, the search button's order, the
// locks, and the strip that a wheel scrolls sideways.
#include "ui/windows/tv_step.h"

#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "windows_fixture.h"

namespace pelorin::windows {
namespace {

// The kind keeps its default here; a test that wants an AirPlay device sets it afterwards. The
// shared address does no harm, since the TVs are told apart by id.
CastDevice castTV(const std::string& id, const std::string& name, std::optional<std::string> model) {
  return CastDevice{.id = id, .name = name, .host = "192.0.2.1", .port = 8009, .model = std::move(model)};
}

TEST(TvStepRules, DetailLineAndAccessibleName) {
  CastDevice airPlay = castTV("airplay:1", "Cuisine", "AppleTV11,1");
  airPlay.kind = CastDevice::Kind::airplay;
  struct Case {
    CastDevice device;
    std::string listed;  // the name it is listed under
    std::optional<std::string> detail;
    std::string name;
  };
  // The detail is dropped when it would repeat the name, as for a Chromecast called "Chromecast",
  // but the spoken name keeps both parts. An AirPlay device shows a fixed line in place of its
  // model, so "AppleTV11,1" does not appear. Without a model the name stands alone, with no comma
  // after it.
  for (const Case& c : std::vector<Case>{
           {castTV("a", "Salon", "Chromecast"), "Salon", "Chromecast", "Salon, Chromecast"},
           {castTV("b", "Chromecast", "Chromecast"), "Chromecast", std::nullopt, "Chromecast, Chromecast"},
           {castTV("c", "Salon", std::nullopt), "Salon", std::nullopt, "Salon"},
           {airPlay, "Cuisine", "AirPlay · bêta", "Cuisine, AirPlay · bêta"},
           {castTV("d-1f2e", "Salon", "Chromecast"), "Salon · …1f2e", "Chromecast", "Salon · …1f2e, Chromecast"},
       }) {
    EXPECT_EQ(tv_step::detail(c.device), c.detail) << c.name;
    // The spoken name starts from the listed name and not from the device's own, so a suffix such
    // as "…1f2e" is heard as well as seen.
    EXPECT_EQ(tv_step::accessibleName(c.device, c.listed), c.name);
  }
}

class TvStepTest : public testing::WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    step_ = std::make_unique<TvStep>(model());
    step_->resize(600, 120);
    step_->show();
  }
  // The step refers to the model, which the base class destroys, so the step has to go first.
  void TearDown() override {
    step_.reset();
    WindowsTest::TearDown();
  }
  // Puts the devices straight into the discovery, with no announcement on the simulated network.
  void list(std::vector<CastDevice> devices) {
    model().discovery().setDevices(std::move(devices));
    sync();
  }
  // Hands the step a fresh snapshot of the model. The tests call it after changing the model and
  // before looking at the chips, which otherwise may still show the earlier state.
  void sync() { step_->sync(MainSnapshot::of(model())); }
  std::unique_ptr<TvStep> step_;
};

TEST_F(TvStepTest, ChipsFollowTheListAndEachClickChoosesOnce) {
  // isHidden tells whether the part itself was hidden, whatever the state of its parents.
  EXPECT_FALSE(step_->searching()->isHidden());
  EXPECT_TRUE(step_->strip()->isHidden()) << "never an empty strip";

  list({castTV("tv-1", "<b>Salon</b> & Co", "Chromecast"), castTV("tv-2", "Chambre", std::nullopt)});
  EXPECT_TRUE(step_->searching()->isHidden());
  ASSERT_EQ(step_->chips().size(), 2u);
  // Used again after later syncs, so syncing an unchanged list must keep its chips and not build
  // new ones.
  TvChip* salon = step_->chips()[0];
  EXPECT_EQ(salon->nameLabel()->text(), "<b>Salon</b> & Co");
  EXPECT_EQ(salon->nameLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(salon->detailLabel()->text(), "Chromecast");
  // Without a model there is no second label at all, not an empty one.
  EXPECT_EQ(step_->chips()[1]->detailLabel(), nullptr);

  model().choose("tv-2");
  sync();
  EXPECT_TRUE(step_->chips()[1]->selected());
  EXPECT_FALSE(salon->selected());
  // Choosing through the model was a write too; from here on the clicks alone are counted.
  resetWrites();
  salon->click();
  EXPECT_EQ(model().selectedDevice(), "tv-1");
  EXPECT_EQ(writes(CastModel::Property::selectedDevice), 1);
  sync();
  EXPECT_TRUE(salon->selected());
  EXPECT_TRUE(salon->checkMark()->drawnVisible());
  // The chosen chip chooses again.
  salon->click();
  EXPECT_EQ(writes(CastModel::Property::selectedDevice), 2);
}

// Two TVs announced under one name, and one that shows the name of a TV
// cast to before: each chip tells its TV apart by the end of its id.
TEST_F(TvStepTest, LookAlikeTVsAreToldApart) {
  // The suffix is the last four characters of the id, so "a1b2c3" gives "…b2c3". It is added only
  // where a name clashes: "Chambre" stays as it is.
  list({castTV("Chromecast-a1b2c3", "Salon", "Chromecast"), castTV("Chromecast-d4e5f6", "Salon", "Chromecast"),
        castTV("Chromecast-0000", "Chambre", "Chromecast")});
  ASSERT_EQ(step_->chips().size(), 3u);
  EXPECT_EQ(step_->chips()[0]->nameLabel()->text(), "Salon · …b2c3");
  EXPECT_EQ(step_->chips()[1]->nameLabel()->text(), "Salon · …e5f6");
  EXPECT_EQ(step_->chips()[1]->accessibleName(), "Salon · …e5f6, Chromecast");
  EXPECT_EQ(step_->chips()[2]->nameLabel()->text(), "Chambre");

  // The other Salon alone, while the one cast to is away.
  model().preferences().setDeviceIdentity("key", "Chromecast-a1b2c3");
  // The remembered TV takes part in the comparison even when it is not listed. The other "Salon"
  // therefore keeps its suffix when it is alone, while the remembered one, listed alone, clashes
  // with nobody and shows its plain name.
  model().preferences().setKnownDeviceName("Salon", "Chromecast-a1b2c3");
  list({castTV("Chromecast-d4e5f6", "Salon", "Chromecast")});
  ASSERT_EQ(step_->chips().size(), 1u);
  EXPECT_EQ(step_->chips()[0]->nameLabel()->text(), "Salon · …e5f6");
  list({castTV("Chromecast-a1b2c3", "Salon", "Chromecast")});
  EXPECT_EQ(step_->chips()[0]->nameLabel()->text(), "Salon");
}

TEST_F(TvStepTest, ChercherStopsEmptiesAndStartsAndTheLocksHoldTheChips) {
  list({castTV("tv-1", "Salon", "Chromecast")});
  std::vector<std::string> seen;
  // Records each list in the order it is reported, which is how the test sees that the old entries
  // were cleared before anything else was listed.
  model().discovery().observeDevices([&](const std::vector<CastDevice>& devices) {
    seen.push_back(devices.empty() ? "empty" : devices.front().name);
  });
  step_->searchButton()->click();
  EXPECT_TRUE(model().discovery().devices().empty());
  EXPECT_EQ(seen.front(), "empty");
  sync();
  EXPECT_FALSE(step_->searching()->isHidden());
  EXPECT_TRUE(step_->chips().empty());
  // The browsers run again: a TV announced now is listed.
  auto announced = network_.browser("_googlecast._tcp.")->announce("Salon");
  ASSERT_NE(announced, nullptr);

  list({castTV("tv-1", "Salon", "Chromecast")});
  // Two states lock the chips and the button: busy without streaming, which is a session starting,
  // and stopping. A live session is busy as well but leaves them free, so busy alone does not
  // decide.
  struct Case {
    std::string name;
    bool busy, streaming, stopping;
    bool enabled;
  };
  for (const Case& c : std::vector<Case>{{"starting", true, false, false, false},
                                         {"live Cast", true, true, false, true},
                                         {"stopping", true, true, true, false},
                                         {"idle", false, false, false, true}}) {
    SCOPED_TRACE(c.name);
    // All three flags are set for each row, so none is inherited from the row before.
    model().setBusy(c.busy);
    model().setStreaming(c.streaming);
    model().setStopping(c.stopping);
    sync();
    EXPECT_EQ(step_->chips()[0]->isEnabled(), c.enabled);
    EXPECT_EQ(step_->searchButton()->isEnabled(), c.enabled);
  }
}

TEST_F(TvStepTest, AFailedSearchSaysWhyAndChercherTriesAgain) {
  // The search has to be running first, because the failure below is raised on its browser.
  model().discovery().start();
  sync();
  EXPECT_EQ(step_->searchingNote()->text(), "Allume-la, sur le même Wi-Fi que ton ordinateur.");
  // The browser cannot search: the searching state says so instead of waiting for ever.
  network_.browser("_googlecast._tcp.")->failSearch();
  ASSERT_TRUE(model().discovery().searchFailed());
  sync();
  EXPECT_FALSE(step_->searching()->isHidden());
  EXPECT_EQ(step_->searchingNote()->text().toStdString(), model().discovery().note());
  EXPECT_TRUE(step_->searchingNote()->text().startsWith("Recherche indisponible."));
  EXPECT_EQ(step_->searchingNote()->textFormat(), Qt::PlainText);

  // Starting again must clear the failure as well as the list, otherwise the old reason would stay
  // on screen during a new search.
  step_->searchButton()->click();
  sync();
  EXPECT_FALSE(model().discovery().searchFailed());
  EXPECT_EQ(step_->searchingNote()->text(), "Allume-la, sur le même Wi-Fi que ton ordinateur.");
}

TEST_F(TvStepTest, TwelveTVsAndAPlainWheelReachesTheLast) {
  std::vector<CastDevice> devices;
  for (int i = 1; i <= 12; ++i) devices.push_back(castTV("tv-" + std::to_string(i), "TV numéro " + std::to_string(i), "Chromecast"));
  list(devices);
  ASSERT_EQ(step_->chips().size(), 12u);
  QScrollBar* bar = step_->strip()->horizontalScrollBar();
  // Proves that twelve chips overflow the strip. With nothing to scroll, the loop below would be
  // skipped and the check after it would pass for no reason.
  ASSERT_GT(bar->maximum(), 0);
  // The limit of 200 turns a strip that ignores the wheel into a failed check instead of an
  // endless loop.
  for (int turn = 0; turn < 200 && bar->value() < bar->maximum(); ++turn) {
    // One ordinary notch downwards: 120 units on the vertical axis, none on the horizontal and no
    // pixel delta. The strip has to turn it into sideways movement itself.
    QWheelEvent wheel(QPointF(10, 10), step_->strip()->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(step_->strip()->viewport(), &wheel);
  }
  EXPECT_EQ(bar->value(), bar->maximum());
  TvChip* last = step_->chips().back();
  // Its left edge, measured in the viewport, is not cut off.
  EXPECT_GE(last->mapTo(step_->strip()->viewport(), QPoint(0, 0)).x(), 0);

  // A focused chip comes into view.
  bar->setValue(bar->maximum());
  // The bar stands at its far end, so focusing the first chip has to bring it all the way back to
  // 0.
  step_->chips().front()->setFocus();
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), 0);
}

}  // namespace
}  // namespace pelorin::windows
