// The main window's image and sound step: the hint's rules, the resolution
// menu's rows, and the widget on a simulated model: each control writes
// once (again when unchanged), the locks across the session's states, and
// the custom resolution's sheet.
#include "ui/windows/image_step.h"

#include <QAction>
#include <QMenu>

#include "windows_fixture.h"

namespace pelorin::windows {
namespace {

// The optional is dereferenced without a check, so pass only raw values that VideoQuality knows.
// An unknown one is undefined behaviour here, not a failed expectation.
VideoQuality preset(const std::string& raw) { return *VideoQuality::fromRawValue(raw); }

// The first and last rows use the same priority, cinema, and differ only in the lock. That pair
// proves that the lock's text is chosen before the priority is looked at.
TEST(ImageStepRules, PriorityHintFirstRuleWins) {
  struct Case {
    CastPriority priority;
    bool locked;
    std::string hint;
  };
  for (const Case& c : std::vector<Case>{
           {CastPriority::cinema, true, "Un instant, la connexion se termine…"},
           {CastPriority::reactive, false, "Le délai le plus court possible, ajusté en direct à ton réseau."},
           {CastPriority::sharp, false, "Texte toujours net ; la cadence baisse un peu si le Wi-Fi peine."},
           {CastPriority::cinema, false, "Une marge confortable pour une lecture sans à-coups."},
       }) {
    // Each row starts from a default snapshot, so the hint can depend only on the two fields set
    // here and on the defaults.
    MainSnapshot s;
    s.priority = c.priority;
    s.settingsLocked = c.locked;
    EXPECT_EQ(image_step::priorityHint(s), c.hint);
  }
}

// Three presets have a short name of their own. The others fall back to width × height, and a size
// built with fromSize reads the same way as a preset such as 1024 × 768.
TEST(ImageStepRules, ShortNames) {
  for (const auto& [quality, name] : std::vector<std::pair<VideoQuality, std::string>>{
           {preset("hd720"), "720p"},
           {preset("fullHD1080"), "1080p"},
           {preset("uhd2160"), "4K"},
           {preset("xga1024"), "1024 × 768"},
           {*VideoQuality::fromSize(1600, 1000), "1600 × 1000"},
       }) {
    EXPECT_EQ(image_step::shortName(quality), name);
  }
}

// Flattens the rows so that one vector comparison checks order, wording, check marks and the
// divider together. A divider becomes "—" whatever its text, and a checked row gets " ✓" at its
// end.
std::vector<std::string> texts(const std::vector<image_step::MenuRow>& rows) {
  std::vector<std::string> out;
  for (const image_step::MenuRow& row : rows) {
    out.push_back(row.kind == image_step::MenuRow::Kind::divider ? "—" : row.text + (row.checked ? " ✓" : ""));
  }
  return out;
}

TEST(ImageStepRules, ResolutionMenuRows) {
  const std::vector<std::string> presets = {
      "1280 × 720 · 16:9",   "1360 × 768 · ≈ 16:9",  "1920 × 1080 · 16:9", "1024 × 768 · 4:3",
      "1280 × 800 · 16:10",  "1280 × 1024 · 5:4",    "1366 × 768 · ≈ 16:9", "1440 × 900 · 16:10",
      "1600 × 900 · 16:9",   "1680 × 1050 · 16:10"};
  struct Case {
    std::string name;
    VideoQuality quality;
    std::optional<std::int64_t> ultraHD;
    std::vector<std::string> rows;
  };
  // Builds the expected rows. The argument checked is an index into presets, and -1 checks none of
  // them. The 4K row lies outside that index, so its mark is passed separately. For example,
  // with(true, 0) gives the 4K row, "1280 × 720 · 16:9 ✓", the nine other presets, the divider and
  // the custom entry: 13 rows. Without 4K there are 12.
  const auto with = [&](bool fourK, int checked, const char* fourKMark = "") {
    std::vector<std::string> rows;
    if (fourK) rows.push_back(std::string("3840 × 2160 · 16:9") + fourKMark);
    for (std::size_t i = 0; i < presets.size(); ++i) {
      rows.push_back(presets[i] + (static_cast<int>(i) == checked ? " ✓" : ""));
    }
    rows.push_back("—");
    rows.push_back("Personnaliser…");
    return rows;
  };
  // The 4K row depends on the offered frame rate, not on the chosen quality. When 4K is chosen but
  // no longer offered, the row is absent and nothing is checked. A custom size checks nothing
  // either.
  for (const Case& c : std::vector<Case>{
           {"1080p, no 4K", preset("fullHD1080"), std::nullopt, with(false, 2)},
           {"720p, 4K offered", preset("hd720"), 30, with(true, 0)},
           {"4K chosen and offered", preset("uhd2160"), 60, with(true, -1, " ✓")},
           {"4K chosen, no longer offered", preset("uhd2160"), std::nullopt, with(false, -1)},
           {"custom", *VideoQuality::fromSize(1600, 1000), 30, with(true, -1)},
       }) {
    MainSnapshot s;
    s.quality = c.quality;
    s.ultraHDFrameRate = c.ultraHD;
    EXPECT_EQ(texts(image_step::resolutionRows(s)), c.rows) << c.name;
  }
}

class ImageStepTest : public testing::WindowsTest {
 protected:
  // The base is set up first because the step is built on the fixture's model. The sheet callback
  // only records what was asked for, so no real sheet opens during a test.
  void SetUp() override {
    WindowsTest::SetUp();
    step_ = std::make_unique<ImageStep>(model(), [this](DashboardSheet sheet) { opened_.push_back(sheet); });
    step_->resize(820, 200);
    step_->show();
  }
  void TearDown() override {
    // The step goes before the base is torn down, so it never outlives the model it was built on.
    step_.reset();
    WindowsTest::TearDown();
  }
  // Pushes a fresh snapshot of the model into the widget. Tests call it after changing the model
  // and before reading what the widget shows.
  void sync() { step_->sync(MainSnapshot::of(model())); }
  // Finds an action by its exact visible text and returns null when there is none. Tests look
  // actions up again after a sync instead of keeping pointers across it.
  QAction* action(const QString& text) {
    for (QAction* action : step_->resolutionMenu()->menu()->actions()) {
      if (action->text() == text) return action;
    }
    return nullptr;
  }
  // The device has to be in the discovery list before it is chosen, because choose takes only its
  // id.
  void chooseAirPlay() {
    CastDevice airPlay{.id = "airplay:1", .name = "Salon", .host = "192.0.2.5", .port = 7000};
    airPlay.kind = CastDevice::Kind::airplay;
    model().discovery().setDevices({airPlay});
    model().choose("airplay:1");
  }
  std::unique_ptr<ImageStep> step_;
  std::vector<DashboardSheet> opened_;
};

TEST_F(ImageStepTest, EachControlWritesOnceAlsoWhenUnchanged) {
  sync();
  EXPECT_FALSE(step_->castForm()->isHidden());
  EXPECT_TRUE(step_->airPlayForm()->isHidden());
  resetWrites();
  const CastPriority current = model().priority();
  // The priority's enum value serves as the tile index, so the tiles must stay in the enum's
  // order. This click is on the current priority and still has to count as one write.
  step_->priorityTiles()[static_cast<std::size_t>(current)]->click();
  EXPECT_EQ(writes(CastModel::Property::priority), 1);
  step_->priorityTiles()[2]->click();
  EXPECT_EQ(model().priority(), CastPriority::cinema);
  EXPECT_EQ(writes(CastModel::Property::priority), 2);
  sync();
  EXPECT_TRUE(step_->priorityTiles()[2]->selected());
  EXPECT_FALSE(step_->priorityTiles()[0]->selected());
  EXPECT_EQ(step_->hintLabel()->text(), "Une marge confortable pour une lecture sans à-coups.");

  // The expected value is the opposite of what was read, so the check doesn't depend on the
  // starting setting.
  const bool sound = model().audioOnTV();
  step_->castSound()->click();
  EXPECT_EQ(model().audioOnTV(), !sound);
  EXPECT_EQ(writes(CastModel::Property::audioOnTV), 1);
  EXPECT_EQ(step_->castSound()->accessibleName(), "Son sur la télé");
  EXPECT_TRUE(step_->castSound()->text().isEmpty());

  // The menu: the current preset checked, and chosen again it writes again.
  model().setQuality(preset("hd720"));
  // The sync comes before the counter reset, so setting up 720p is not counted among the menu's
  // own writes.
  sync();
  resetWrites();
  EXPECT_EQ(step_->resolutionMenu()->text(), "720p");
  QAction* current720 = action("1280 × 720 · 16:9");
  ASSERT_NE(current720, nullptr);
  EXPECT_TRUE(current720->isChecked());
  current720->trigger();
  EXPECT_EQ(writes(CastModel::Property::quality), 1);
  action("1440 × 900 · 16:10")->trigger();
  EXPECT_EQ(model().quality().rawValue, "wxga900");
  EXPECT_EQ(writes(CastModel::Property::quality), 2);
  sync();
  EXPECT_EQ(step_->resolutionMenu()->text(), "1440 × 900");
  EXPECT_TRUE(action("1440 × 900 · 16:10")->isChecked());
  EXPECT_FALSE(action("1280 × 720 · 16:9")->isChecked());
  const QList<QAction*> actions = step_->resolutionMenu()->menu()->actions();
  // Ten presets, the divider and the custom entry make 12, with no 4K row here. The presets take
  // indexes 0 to 9, which puts the separator at 10. A wrong size ends the test before that index
  // is read.
  ASSERT_EQ(actions.size(), 12);
  EXPECT_TRUE(actions[10]->isSeparator());

  action("Personnaliser…")->trigger();
  EXPECT_EQ(opened_, std::vector<DashboardSheet>{DashboardSheet::resolution});
  // Asking for the custom sheet chooses nothing yet, so the quality count stays at 2.
  EXPECT_EQ(writes(CastModel::Property::quality), 2);
}

TEST_F(ImageStepTest, LocksAcrossTheSessionStates) {
  struct Case {
    std::string name;
    bool airPlay, busy, streaming, stopping;
    bool castControls, airPlaySwitch;
  };
  // Cast controls are locked while stopping, and also while busy without streaming. The AirPlay
  // switch is locked only while stopping, so "starting" is the row where the two differ.
  for (const Case& c : std::vector<Case>{
           {"idle", false, false, false, false, true, true},
           {"starting", false, true, false, false, false, true},
           {"streaming Cast", false, true, true, false, true, true},
           {"stopping", false, true, true, true, false, false},
           {"busy AirPlay", true, true, true, false, true, true},
           {"stopping AirPlay", true, true, true, true, false, false},
       }) {
    SCOPED_TRACE(c.name);
    // The rows share one model, so the flags of the previous row are cleared before a device is
    // chosen. No row goes back from AirPlay to Cast, which is why the AirPlay rows come last.
    model().setStopping(false);
    model().setBusy(false);
    model().setStreaming(false);
    if (c.airPlay) chooseAirPlay();
    model().setBusy(c.busy);
    model().setStreaming(c.streaming);
    model().setStopping(c.stopping);
    sync();
    EXPECT_EQ(step_->airPlayForm()->isHidden(), !c.airPlay);
    EXPECT_EQ(step_->castForm()->isHidden(), c.airPlay);
    for (kit::ChoiceTile* tile : step_->priorityTiles()) EXPECT_EQ(tile->isEnabled(), c.castControls);
    EXPECT_EQ(step_->castSound()->isEnabled(), c.castControls);
    EXPECT_EQ(step_->resolutionMenu()->isEnabled(), c.castControls);
    EXPECT_EQ(step_->airPlaySound()->isEnabled(), c.airPlaySwitch);
    // Comparing two booleans checks both directions: the lock's text appears when the Cast
    // controls are locked, and does not appear otherwise.
    EXPECT_EQ(step_->hintLabel()->text() == "Un instant, la connexion se termine…", !c.castControls);
    // Pictures are written only when the variable names a folder. That folder must already exist,
    // since saving an image does not create it.
    if (const char* folder = std::getenv("PELORIN_UI_PICTURES")) {
      step_->adjustSize();
      testing::grabOnPaper(*step_).save(QString("%1/image-%2.png").arg(folder, QString::fromStdString(c.name)));
    }
  }
  // The AirPlay switch writes the sound too.
  resetWrites();
  // The last row leaves the switch locked. The stop must be lifted and synced first, or the click
  // would write nothing.
  model().setStopping(false);
  sync();
  step_->airPlaySound()->click();
  EXPECT_EQ(writes(CastModel::Property::audioOnTV), 1);
}

}  // namespace
}  // namespace pelorin::windows
