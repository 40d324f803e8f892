// The main window's source step: its rules over a snapshot across the
// session's states, the pickers' rows, and the widget on a simulated model:
// one write per action, none from a refill, the sheets it opens.
#include "ui/windows/source_step.h"

#include <QTest>

#include "ui/windows/display_controls.h"
#include "ui/windows/outside_text.h"
#include "ui/windows/tile_controls.h"
#include "windows_fixture.h"

namespace pelorin::windows {
namespace {

using source_step::Body;
using source_step::Enabled;

// The session states as the model publishes them.
struct SessionState {
  // Also the key into the expected table of WhatIsEnabledInEachState. It is looked up there with
  // at(), so a state added to kStates without a row in that table throws instead of passing
  // unnoticed.
  const char* name;
  // The flags overlap rather than exclude one another: the streaming rows keep busy set, and the
  // stopping row keeps both busy and streaming set. The initialisers in kStates are positional, so
  // the order here matters.
  bool busy, streaming, stopping, airPlay, loading;
};
const std::vector<SessionState> kStates = {
    {"idle", false, false, false, false, false},          {"starting", true, false, false, false, false},
    {"streaming Cast", true, true, false, false, false},  {"busy AirPlay", true, true, false, true, false},
    {"stopping", true, true, true, false, false},         {"loading", false, false, false, false, true},
};

// Builds the snapshot by hand, without a model, so the rules can be checked as plain functions of
// their input. Fields not set here keep their defaults.
MainSnapshot snapshot(const SessionState& state) {
  MainSnapshot s;
  s.busy = state.busy;
  s.streaming = state.streaming;
  s.stopping = state.stopping;
  s.selectedIsAirPlay = state.airPlay;
  s.loading = state.loading;
  // Derived here so that a row in kStates can't contradict it. Starting gives (true && !false) ||
  // false, so locked; streaming Cast gives false; stopping is locked by the second term although
  // streaming is still set.
  s.settingsLocked = (state.busy && !state.streaming) || state.stopping;
  return s;
}

// The table pins the differences between states: a Cast stream still lets the tiles change while
// an AirPlay one does not, and loading blocks the tiles and the refresh but leaves arrange, fields
// and allow usable.
TEST(SourceStepRules, WhatIsEnabledInEachState) {
  // The five values are positional and all bool, so a swapped pair would still compile. Keep them
  // in the order of the line below.
  const std::map<std::string, Enabled> expected = {
      // tiles, arrange, fields, refresh, allow
      {"idle", {true, true, true, true, true}},
      {"starting", {false, false, false, false, false}},
      {"streaming Cast", {true, true, true, false, false}},
      {"busy AirPlay", {false, true, true, false, false}},
      {"stopping", {false, false, false, false, false}},
      {"loading", {false, true, true, false, true}},
  };
  for (const SessionState& state : kStates) {
    const Enabled on = source_step::enabled(snapshot(state));
    const Enabled& want = expected.at(state.name);
    EXPECT_EQ(on.tiles, want.tiles) << state.name;
    EXPECT_EQ(on.arrange, want.arrange) << state.name;
    EXPECT_EQ(on.fields, want.fields) << state.name;
    EXPECT_EQ(on.refresh, want.refresh) << state.name;
    EXPECT_EQ(on.allow, want.allow) << state.name;
  }
}

// Checks three rules on the same snapshot, because the mode, the kind of TV, the permission and
// the listing together decide the body, while the tiles and the screen counts change only with the
// AirPlay row.
TEST(SourceStepRules, WhatShowsUnderTheTiles) {
  struct Case {
    const char* name;
    CastMode mode;
    // The last two say whether the snapshot lists one display and one window. They are set apart
    // from the mode, so a case can show that only the list of the current mode counts: window mode
    // with a display but no window is still empty.
    bool airPlay, permitted, loading, displays, windows;
    Body body;
    std::vector<CastMode> tiles;
    std::vector<std::int64_t> counts;
  };
  const std::vector<CastMode> both = {CastMode::screen, CastMode::extended};
  const std::vector<CastMode> extendedOnly = {CastMode::extended};
  // The rows also fix which rule wins. Loading hides a list that has entries, a refused permission
  // leaves nothing in screen mode but keeps the extended body, and an AirPlay TV gets the extended
  // body even though the stored mode is screen.
  for (const Case& c : std::vector<Case>{
           {"screen", CastMode::screen, false, true, false, true, true, Body::displays, both, {1, 2, 4}},
           {"screen, none listed", CastMode::screen, false, true, false, false, true, Body::empty, both, {1, 2, 4}},
           {"window", CastMode::window, false, true, false, true, true, Body::windows, both, {1, 2, 4}},
           {"window, none listed", CastMode::window, false, true, false, true, false, Body::empty, both, {1, 2, 4}},
           {"loading", CastMode::window, false, true, true, true, true, Body::loading, both, {1, 2, 4}},
           {"not permitted", CastMode::screen, false, false, false, true, true, Body::nothing, both, {1, 2, 4}},
           {"extended, not permitted", CastMode::extended, false, false, false, true, true, Body::extended, both,
            {1, 2, 4}},
           {"AirPlay TV in screen mode", CastMode::screen, true, true, false, true, true, Body::extended,
            extendedOnly, {1, 2}},
       }) {
    MainSnapshot s;
    s.mode = c.mode;
    s.selectedIsAirPlay = c.airPlay;
    s.permitted = c.permitted;
    s.loading = c.loading;
    if (c.displays) s.displays = {ShareableDisplay{.displayID = 1, .frame = {0, 0, 1920, 1080}}};
    if (c.windows) s.windows = {ShareableWindow{.windowID = 9, .title = "Notes"}};
    EXPECT_EQ(source_step::body(s), c.body) << c.name;
    EXPECT_EQ(source_step::tiles(s), c.tiles) << c.name;
    EXPECT_EQ(source_step::screenCounts(s), c.counts) << c.name;
  }
  MainSnapshot window;
  window.mode = CastMode::window;
  EXPECT_EQ(source_step::emptyText(window), "Aucune fenêtre à partager");
  EXPECT_EQ(source_step::hint(window), "Seule cette fenêtre part sur la télé. Garde-la ouverte, pas réduite.");
  // The mode is left at its default, which must give the screen texts; the window snapshot above
  // has to set it.
  MainSnapshot screen;
  EXPECT_EQ(source_step::emptyText(screen), "Aucun écran disponible");
  EXPECT_EQ(source_step::hint(screen), "Tout cet écran sera visible, notifications comprises.");
}

// Streaming chooses the sentence, from an invitation to an instruction, and the placement fills in
// the side. The tile controls depend on the number of screens instead: none for 1, shown for 2 and
// 4.
TEST(SourceStepRules, RelationLineAndTileControls) {
  struct Case {
    DisplayPosition placement;
    bool airPlay, streaming;
    std::int64_t screens;
    std::string line;
    bool tileControls;
  };
  for (const Case& c : std::vector<Case>{
           {DisplayPosition::left, false, false, 1, "Un bureau en plus sur ta télé, à gauche de l’ordinateur.", false},
           {DisplayPosition::below, false, true, 2, "Glisse tes fenêtres vers la télé, en dessous de l’ordinateur.", true},
           // An AirPlay TV always sits on the right, whatever is stored.
           {DisplayPosition::above, true, false, 2, "Un bureau en plus sur ta télé, à droite de l’ordinateur.", true},
           {DisplayPosition::left, true, true, 4, "Glisse tes fenêtres vers la télé, à droite de l’ordinateur.", true},
       }) {
    MainSnapshot s;
    s.mode = CastMode::extended;
    s.placement = c.placement;
    s.selectedIsAirPlay = c.airPlay;
    s.streaming = c.streaming;
    s.screenCount = c.screens;
    EXPECT_EQ(source_step::relationLine(s), c.line);
    EXPECT_EQ(source_step::showsTileControls(s), c.tileControls) << c.line;
  }
  MainSnapshot screen;
  // Four screens would bring up the controls in extended mode, so this shows that the mode is
  // checked as well as the count.
  screen.screenCount = 4;
  EXPECT_FALSE(source_step::showsTileControls(screen)) << "a copied screen has no tiles";
}

TEST(SourceStepRules, PickerRows) {
  // The number in a row is a position in the list, not the id: id 3 comes second and reads "Écran
  // 2". Sizes are rounded to the nearest whole number, 1279.6 to 1280 and 1024.2 to 1024. The
  // repeated id 7 keeps number 1 but shows its own 800 × 600.
  const std::vector<ShareableDisplay> displays = {
      {.displayID = 7, .frame = {0, 0, 1920, 1080}},
      {.displayID = 3, .frame = {1920, 0, 1279.6, 1024.2}},
      {.displayID = 7, .frame = {0, 0, 800, 600}},  // a repeated id takes the first one's position
  };
  EXPECT_EQ(source_step::displayRows(displays),
            (std::vector<source_step::Row>{{7, "Écran 1 · 1920 × 1080"}, {3, "Écran 2 · 1280 × 1024"},
                                           {7, "Écran 1 · 800 × 600"}}));
  // An empty title becomes "Sans titre". An absent application and one with an empty name both
  // become "App", so a row never starts with a bare dash. The rows keep the order of the input.
  const std::vector<ShareableWindow> windows = {
      {.windowID = 1, .title = "Plan", .application = OwningApplication{12, "Éditeur"}},
      {.windowID = 2, .title = "", .application = OwningApplication{12, "Éditeur"}},
      {.windowID = 3, .title = "Sans maître", .application = std::nullopt},
      {.windowID = 4, .title = "x", .application = OwningApplication{13, ""}},
  };
  EXPECT_EQ(source_step::windowRows(windows),
            (std::vector<source_step::Row>{{1, "Éditeur — Plan"}, {2, "Éditeur — Sans titre"},
                                           {3, "App — Sans maître"}, {4, "App — x"}}));
}

// Row text goes into lists and keeps "&" as it is. Action text doubles it, because Qt reads a
// single "&" in a button or menu label as a shortcut marker: "&&" becomes "&&&&". Tags pass
// through both unchanged, so whatever shows them has to use plain text.
TEST(OutsideText, ControlCharactersAndAmpersands) {
  struct Case {
    std::string in, row, action;
  };
  for (const Case& c : std::vector<Case>{
           {"Notes & plans", "Notes & plans", "Notes && plans"},
           {"a\tb\nc\rd", "a b c d", "a b c d"},
           {"x\x7fy\x01z", "x y z", "x y z"},
           {"C1\xc2\x85next \xc2\xa0kept", "C1 next \xc2\xa0kept", "C1 next \xc2\xa0kept"},
           {"<b>Télé</b> — &&", "<b>Télé</b> — &&", "<b>Télé</b> — &&&&"},
       }) {
    // The replacement works on characters, not bytes: the two bytes c2 85 are one control
    // character and give one space, while c2 a0, a no-break space, stays.
    EXPECT_EQ(rowText(c.in), c.row);
    EXPECT_EQ(actionText(c.in), c.action);
  }
}

// Runs the real widget over the fixture's model. The two callbacks only record what was asked for,
// so no sheet opens and no permission is requested; the tests read opened_ and allowed_.
class SourceStepTest : public testing::WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    step_ = std::make_unique<SourceStep>(SourceStep::Setup{
        .model = model(),
        .queue = queue_,
        .openSheet = [this](DashboardSheet sheet) { opened_.push_back(sheet); },
        .allow = [this] { ++allowed_; }});
    step_->resize(820, 400);
    step_->show();
  }
  void TearDown() override {
    // The step was built on the model and the queue, so it goes before the base class takes its
    // own state down.
    step_.reset();
    WindowsTest::TearDown();
  }
  // Hands the widget a fresh snapshot of the model. The tests call it after changing the model and
  // before looking at what the widget shows.
  void sync() { step_->sync(MainSnapshot::of(model())); }
  // The listing answers the model's pending refresh.
  void list(std::vector<ShareableDisplay> displays, std::vector<ShareableWindow> windows) {
    model().refreshSources();
    // An ASSERT in a helper leaves only the helper. The calling test carries on, with its lists
    // unfilled.
    ASSERT_FALSE(listing_.pending.empty());
    // The completion is taken out and its entry removed before the call, so a request made from
    // inside it would find the queue already consistent.
    auto completion = std::move(listing_.pending.front());
    listing_.pending.pop_front();
    completion(ShareableContent{std::move(displays), std::move(windows)}, {});
    sync();
  }
  static std::vector<ShareableDisplay> twoDisplays() {
    return {{.displayID = 11, .frame = {0, 0, 1920, 1080}}, {.displayID = 12, .frame = {1920, 0, 1280, 1024}}};
  }
  static std::vector<ShareableWindow> twoWindows() {
    // The first title holds an ampersand, tags and a tab to test the handling of outside text; the
    // second window has neither title nor application to test both fallbacks. The picker shows 22
    // before 21, the reverse of this order.
    return {{.windowID = 21, .title = "Notes & <b>plans</b>\tbis", .application = OwningApplication{99, "Éditeur"},
             .frame = {0, 0, 400, 300}},
            {.windowID = 22, .title = "", .application = std::nullopt, .frame = {0, 0, 400, 300}}};
  }
  // Reads the texts as the combo box holds them, which can be shortened; the picker's rows() keeps
  // the full ones.
  std::vector<QString> items(QComboBox* combo) {
    std::vector<QString> texts;
    for (int i = 0; i < combo->count(); ++i) texts.push_back(combo->itemText(i));
    return texts;
  }

  std::unique_ptr<SourceStep> step_;
  std::vector<DashboardSheet> opened_;
  int allowed_ = 0;
};

TEST_F(SourceStepTest, PickersListTheSourcesAndOnlyTheUsersChoiceWrites) {
  list(twoDisplays(), twoWindows());
  EXPECT_FALSE(step_->displayField()->isHidden());
  EXPECT_TRUE(step_->windowField()->isHidden());
  SourcePicker* displays = step_->displayPicker();
  EXPECT_EQ(items(displays), (std::vector<QString>{"Écran 1 · 1920 × 1080", "Écran 2 · 1280 × 1024"}));
  EXPECT_EQ(displays->currentIndex(), 0);
  EXPECT_EQ(displays->accessibleName(), "Écran à partager");

  // Reading the sources again, and refilling, writes no selection.
  resetWrites();
  // The same sources come back, so the combo box is refilled under an existing selection. If the
  // refill were taken for a choice, the counts below would not stay at zero.
  list(twoDisplays(), twoWindows());
  EXPECT_EQ(writes(CastModel::Property::selectedDisplay), 0);
  EXPECT_EQ(writes(CastModel::Property::selectedWindow), 0);
  EXPECT_EQ(writes(CastModel::Property::mode), 0);

  // The user's pick writes once.
  displays->setFocus();
  // A real key press goes through the widget's own input path, as a user's choice does. Down moves
  // from row 0, display 11, to row 1, display 12.
  QTest::keyClick(displays, Qt::Key_Down);
  EXPECT_EQ(model().selectedDisplay(), 12u);
  EXPECT_EQ(writes(CastModel::Property::selectedDisplay), 1);

  // An id no longer listed: no row current, the placeholder shows.
  step_->sync([&] {
    // Only the copy is changed: the model still holds 12. The write count therefore stays at 1
    // below unless the picker itself writes when it loses its current row.
    MainSnapshot s = MainSnapshot::of(model());
    s.selectedDisplay = 404;
    return s;
  }());
  EXPECT_EQ(displays->currentIndex(), -1);
  EXPECT_EQ(displays->placeholderText(), "Choisir un écran…");
  EXPECT_EQ(writes(CastModel::Property::selectedDisplay), 1);

  // Window mode (a profile can hold it): no tile chosen, the window field.
  model().setMode(CastMode::window);
  sync();
  for (const auto& [mode, tile] : step_->modeTiles()) EXPECT_FALSE(tile->selected());
  EXPECT_FALSE(step_->windowField()->isHidden());
  EXPECT_EQ(step_->hintLabel()->text(), "Seule cette fenêtre part sur la télé. Garde-la ouverte, pas réduite.");
  SourcePicker* windows = step_->windowPicker();
  // Outside text: control characters as spaces, the rest as it is.
  EXPECT_EQ(items(windows), (std::vector<QString>{"App — Sans titre", "Éditeur — Notes & <b>plans</b> bis"}));
  EXPECT_EQ(windows->currentIndex(), 0);
  windows->setFocus();
  // Row 0 is window 22, so one step down selects 21.
  QTest::keyClick(windows, Qt::Key_Down);
  EXPECT_EQ(model().selectedWindow(), 21u);
  EXPECT_EQ(writes(CastModel::Property::selectedWindow), 1);
}

TEST_F(SourceStepTest, LongRowsAreElidedInTheMiddle) {
  const std::string title = "Début " + std::string(300, 'x') + " fin";
  list(twoDisplays(), {{.windowID = 5, .title = title, .application = OwningApplication{99, "Éditeur"},
                        .frame = {0, 0, 400, 300}}});
  model().setMode(CastMode::window);
  sync();
  // The item holds the shortened text. Cutting in the middle keeps both the application at the
  // start and the end of the title readable.
  const QString shown = step_->windowPicker()->itemText(0);
  EXPECT_TRUE(shown.startsWith("Éditeur — Début")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(" fin")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
  EXPECT_EQ(step_->windowField()->maximumWidth(), 380);
  // The full text survives in rows(), so shortening affects only what is displayed.
  EXPECT_EQ(step_->windowPicker()->rows().front().text, "Éditeur — " + title);
}

TEST_F(SourceStepTest, EachActionMakesOneWriteOrOneCall) {
  list(twoDisplays(), twoWindows());
  resetWrites();
  // The current tile writes again.
  step_->modeTiles().at(CastMode::screen)->click();
  // A click on the selected tile is not filtered out. The count is not reset before the next
  // click, which is why that one brings it to 2.
  EXPECT_EQ(writes(CastModel::Property::mode), 1);
  step_->modeTiles().at(CastMode::extended)->click();
  EXPECT_EQ(model().mode(), CastMode::extended);
  EXPECT_EQ(writes(CastModel::Property::mode), 2);
  sync();
  EXPECT_TRUE(step_->modeTiles().at(CastMode::extended)->selected());
  EXPECT_FALSE(step_->extendedBlock()->isHidden());
  EXPECT_TRUE(step_->pickerBlock()->isHidden());

  step_->arrangeButton()->click();
  EXPECT_EQ(opened_, std::vector<DashboardSheet>{DashboardSheet::display});

  // The refresh starts on the queue, not inside the click.
  model().setMode(CastMode::screen);
  sync();
  step_->refreshButton()->click();
  EXPECT_FALSE(model().loading());
  // Running the queue starts the listing, but nothing answers it, so the model stays in loading
  // for the checks that follow.
  ASSERT_TRUE(queue_.runUntil([&] { return model().loading(); }));
  sync();
  EXPECT_FALSE(step_->loadingRow()->isHidden());
  EXPECT_TRUE(step_->displayField()->isHidden());
  EXPECT_FALSE(step_->refreshButton()->isEnabled());
  EXPECT_FALSE(step_->modeTiles().at(CastMode::screen)->isEnabled());

  access_.setState(screen_access::SimScreenAccess::State::denied);
  model().setPermitted(false);
  sync();
  EXPECT_FALSE(step_->banner()->isHidden());
  // The model is still loading here, and the allow button has to work all the same, as the loading
  // row of the rules table says.
  step_->allowButton()->click();
  EXPECT_EQ(allowed_, 1);
}

TEST_F(SourceStepTest, ShapesForEachTVAndMode) {
  CastDevice airPlay{.id = "airplay:1", .name = "Salon & <i>cuisine</i>", .host = "192.0.2.5", .port = 7000};
  airPlay.kind = CastDevice::Kind::airplay;
  CastDevice cast{.id = "tv-1", .name = "Chambre", .host = "192.0.2.6", .port = 8009};
  // The devices have to be known to discovery before choose() is called with their ids in the
  // loop.
  model().discovery().setDevices({cast, airPlay});
  list(twoDisplays(), twoWindows());
  struct Case {
    std::string name;
    std::string device;
    CastMode mode;
    std::int64_t screens;
    bool permitted;
    // What shows.
    bool screenTile, extended, arrange, pickers, tileControls, counts, textSize, banner;
    std::vector<std::int64_t> offered;
  };
  // Visibility is asked relative to the step, so a widget inside a hidden block counts as hidden
  // too. isHidden() looks only at the widget's own flag.
  const auto shown = [&](QWidget* widget) { return widget->isVisibleTo(step_.get()); };
  // One widget goes through the cases in turn, so each row sets the device, mode, count and
  // permission afresh. The two extended Cast rows differ in screens, 2 and 1, and only the first
  // shows tile controls.
  for (const Case& c : std::vector<Case>{
           {"cast-screen", "tv-1", CastMode::screen, 1, true, true, false, false, true, false, false, false, false,
            {1, 2, 4}},
           {"cast-extended", "tv-1", CastMode::extended, 2, true, true, true, true, false, true, true, true, false,
            {1, 2, 4}},
           {"cast-screen-denied", "tv-1", CastMode::screen, 1, false, true, false, false, false, false, false, false,
            true, {1, 2, 4}},
           {"cast-extended-denied", "tv-1", CastMode::extended, 1, false, true, true, true, false, false, true, true,
            true, {1, 2, 4}},
           {"airplay-screen", "airplay:1", CastMode::screen, 2, true, false, true, false, false, true, true, true,
            false, {1, 2}},
       }) {
    SCOPED_TRACE(c.name);
    model().choose(c.device);
    model().setMode(c.mode);
    model().setScreenCount(c.screens);
    model().setPermitted(c.permitted);
    sync();
    EXPECT_EQ(shown(step_->modeTiles().at(CastMode::screen)), c.screenTile);
    EXPECT_EQ(shown(step_->extendedBlock()), c.extended);
    EXPECT_EQ(shown(step_->arrangeButton()), c.arrange);
    EXPECT_EQ(shown(step_->pickerBlock()), c.pickers);
    EXPECT_EQ(shown(step_->tileControls()), c.tileControls);
    EXPECT_EQ(shown(step_->countPicker()), c.counts);
    EXPECT_EQ(shown(step_->textSize()), c.textSize);
    EXPECT_TRUE(shown(step_->cursorSize()));
    EXPECT_EQ(shown(step_->banner()), c.banner);
    // Computed, not listed in the table, because it also depends on whether the model can create
    // virtual displays.
    EXPECT_EQ(shown(step_->unavailableRow()), c.extended && !model().virtualAvailable());
    // The width stays at 170 whether two or three counts are offered.
    EXPECT_EQ(step_->countPicker()->width(), 170);
    for (std::int64_t count : {1, 2, 4}) {
      const bool offered = std::find(c.offered.begin(), c.offered.end(), count) != c.offered.end();
      // A count that is not offered has no segment at all, rather than a disabled one: with
      // AirPlay, segment(4) is null.
      EXPECT_EQ(step_->countPicker()->picker()->segment(static_cast<int>(count)) != nullptr, offered) << count;
    }
    EXPECT_EQ(step_->cursorSize()->width(), 260);
    // Qt's default format would interpret text that looks like markup.
    EXPECT_EQ(step_->relationLabel()->textFormat(), Qt::PlainText);
    // Pictures are written only when the variable names a folder. This comes after the checks
    // because adjustSize() changes the layout.
    if (const char* folder = std::getenv("PELORIN_UI_PICTURES")) {
      step_->adjustSize();
      testing::grabOnPaper(*step_).save(QString("%1/source-%2.png").arg(folder, QString::fromStdString(c.name)));
    }
  }
}

}  // namespace
}  // namespace pelorin::windows
